#include "common/cmd/corehost/internal/reflectx/reflectx.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/time.h"

namespace norvak::corehost::reflectx {
namespace {

struct Inner {
  int64_t Count = 0;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Count, Name))

struct Source {
  std::string UserID;
  int64_t Version = 0;
  std::string Name;
  int64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(Source, (), (UserID, Version, Name, Count))

struct Dest {
  std::string UserId;
  int64_t Version = 0;
  std::string Untouched = "keep";
  Inner Nested;
};
BOOST_DESCRIBE_STRUCT(Dest, (), (UserId, Version, Untouched, Nested))

TEST(CopyFields, ByNameIgnoringCaseIntoNestedAndWithSkips) {
  Source src{"u1", 7, "n", 3};
  Dest dst;
  std::vector<std::string> skip = {"Version", "Missing"};
  auto [skipped, err] = CopyFields(&dst, src, skip);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dst.UserId, "u1");
  EXPECT_EQ(dst.Version, 0);  // skipped
  EXPECT_EQ(dst.Untouched, "keep");
  EXPECT_EQ(dst.Nested.Count, 3);  // nested records fill from the source's top level
  EXPECT_EQ(dst.Nested.Name, "n");
  EXPECT_EQ(skipped, std::vector<std::string>{"Version"});
}

TEST(CopyFields, NilDestinations) {
  std::optional<Dest> none;
  auto [skipped, err] = CopyFields(&none, Source{});
  EXPECT_FALSE(err);
  EXPECT_TRUE(skipped.empty());
  EXPECT_FALSE(none.has_value());
  auto [s2, err2] = CopyFields(nullptr, Source{});
  EXPECT_EQ(err2.Message(), "copying fields: destination is nil");
}

struct WrongType {
  std::string Count;
};
BOOST_DESCRIBE_STRUCT(WrongType, (), (Count))

TEST(CopyFields, TypeMismatchIsCaughtWithFieldPrefixAndStack) {
  WrongType dst;
  auto [_, err] = CopyFields(&dst, Source{"", 0, "", 5});
  ASSERT_TRUE(err);
  std::string msg = err.Message();
  EXPECT_EQ(msg.rfind("copying fields: processing Count: value of type int64 is not assignable to type string: ", 0), 0u)
      << msg;
  EXPECT_GT(msg.size(), std::string("copying fields: processing Count: value of type int64 is not assignable to type string: ").size());
}

// Embedded promotion: Outer embeds Mid, which embeds Leaf; the shallowest match wins and two
// equally shallow matches cancel.
struct Leaf {
  std::string Name = "leaf";
  std::string Deep = "deep";
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (Name, Deep))
struct Mid : Leaf {
  std::string Name = "mid";
};
BOOST_DESCRIBE_STRUCT(Mid, (Leaf), (Name))
struct Other {
  std::string Tie = "other";
};
BOOST_DESCRIBE_STRUCT(Other, (), (Tie))
struct Other2 {
  std::string Tie = "other2";
};
BOOST_DESCRIBE_STRUCT(Other2, (), (Tie))
struct Outer : Mid, Other, Other2 {};
BOOST_DESCRIBE_STRUCT(Outer, (Mid, Other, Other2), ())

struct Flat {
  std::string Name;
  std::string Deep;
  std::string Tie = "unset";
};
BOOST_DESCRIBE_STRUCT(Flat, (), (Name, Deep, Tie))

TEST(CopyFields, EmbeddedFieldsArePromotedShallowestFirst) {
  Flat dst;
  auto [_, err] = CopyFields(&dst, Outer{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dst.Name, "mid");
  EXPECT_EQ(dst.Deep, "deep");
  EXPECT_EQ(dst.Tie, "unset");  // ambiguous at one depth: no match
}

TEST(Clone, CopiesRecord) {
  Source src{"a", 1, "b", 2};
  auto c = Clone(src);
  EXPECT_TRUE(DeepEqual(*c, src));
}

struct TwoTexts {
  std::string A;
  std::string B;
  int64_t N = 4;
};
BOOST_DESCRIBE_STRUCT(TwoTexts, (), (A, B, N))

TEST(GetFieldFromType, OneNoneOrSeveral) {
  int64_t n = 0;
  EXPECT_FALSE(GetFieldFromType(&n, TwoTexts{}));
  EXPECT_EQ(n, 4);
  std::string s;
  EXPECT_EQ(GetFieldFromType(&s, TwoTexts{}).Message(),
            "getting field from type: multiple fields of type string found: A, B");
  bool b = false;
  EXPECT_EQ(GetFieldFromType(&b, TwoTexts{}).Message(), "getting field from type: no field of type bool found source TwoTexts");
  base::json::Any any;
  EXPECT_EQ(GetFieldFromType(&any, TwoTexts{}).Message(), "destination cannot be an interface/any pointer");
}

TEST(Set, ExactNameAndAssignableType) {
  Outer o;
  EXPECT_FALSE(Set(&o, "Deep", std::string("x")));
  EXPECT_EQ(o.Deep, "x");
  EXPECT_TRUE(Set(&o, "deep", std::string("y")).Message().starts_with("setting deep: "));
  std::string msg = Set(&o, "Deep", int64_t{1}).Message();
  EXPECT_TRUE(msg.starts_with("setting Deep: value of type int64 is not assignable to type string")) << msg;
}

struct MergeInner {
  std::string Leaf;
  std::vector<std::string> Tags;
};
BOOST_DESCRIBE_STRUCT(MergeInner, (), (Leaf, Tags))
struct MergeMid {
  MergeInner Inner;
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(MergeMid, (), (Inner, X))
struct MergeRec {
  int64_t A = 0;
  std::string B;
  std::map<std::string, int64_t> M;
  std::optional<std::map<std::string, int64_t>> NilMap;
  MergeMid R;
  std::vector<std::string> L;
};
BOOST_DESCRIBE_STRUCT(MergeRec, (), (A, B, M, NilMap, R, L))

TEST(Merge, ZeroBaseCopiesDifferingFieldsAndKeepsFilledMaps) {
  MergeRec src;
  src.A = 1;
  src.M = {{"k", 1}};
  src.R.X = 2;
  src.R.Inner.Leaf = "l";
  src.R.Inner.Tags = {"t"};
  src.L = {"x"};
  MergeRec dst;
  dst.M = {{"kept", 9}};
  auto [changed, err] = Merge(&dst, src, MergeRec{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(changed, (std::vector<std::string>{"A", "NilMap", "Inner.Leaf", "Tags", "R.X", "L"}));
  EXPECT_EQ(dst.A, 1);
  EXPECT_EQ(dst.B, "");
  EXPECT_EQ(dst.M, (std::map<std::string, int64_t>{{"kept", 9}}));
  EXPECT_EQ(dst.R.Inner.Leaf, "l");
  EXPECT_EQ(dst.L, std::vector<std::string>{"x"});
}

class WithPrivate {
 public:
  int64_t Public = 0;
  bool operator==(const WithPrivate&) const = default;

 private:
  int64_t hidden_ = 0;
  BOOST_DESCRIBE_CLASS(WithPrivate, (), (Public), (), (hidden_))
};

struct HasTime {
  base::Time When;
  WithPrivate P;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(HasTime, (), (When, P, Name))

TEST(Merge, RecordWithPrivateFieldsIsOneValue) {
  HasTime src;
  src.P.Public = 3;
  HasTime dst;
  auto [changed, err] = Merge(&dst, src, HasTime{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(changed, std::vector<std::string>{"P"});
  EXPECT_EQ(dst.P.Public, 3);
  WithPrivate w;
  auto [c2, err2] = Merge(&w, w, w);
  EXPECT_TRUE(base::Is(err2, ErrPrivateField));
  EXPECT_EQ(err2.Message(), "merging: private field");
}

struct Counters {
  int64_t Zero = 0;
  int64_t One = 1;
  std::string Empty;
};
struct Props {
  int64_t SkipZero = 0;
  int64_t SkipOne = 1;
  std::string RunningContainers = "r";
  std::string SessionId = "s";
  std::string Renamed = "n";
  std::string JsonRenamed = "j";
  std::string JsonDropped = "d";
  std::optional<Inner> NilRecord;
  std::optional<int64_t> NilNumber;
  Inner Record;
  std::optional<std::vector<std::string>> EmptyList = std::vector<std::string>{};
  std::string Blank;
  std::string BlankAlways;
};
BOOST_DESCRIBE_STRUCT(Props, (), (SkipZero, SkipOne, RunningContainers, SessionId, Renamed, JsonRenamed, JsonDropped,
                                  NilRecord, NilNumber, Record, EmptyList, Blank, BlankAlways))
NORVAK_TAGS(Props, {"SkipZero", R"(serialize:"SkipDefault")"}, {"SkipOne", R"(serialize:"SkipDefault")"},
            {"RunningContainers", R"(case:"Snake")"}, {"Renamed", R"(name:"other_name")"},
            {"JsonRenamed", R"(json:"jr,omitempty")"}, {"JsonDropped", R"(json:",omitempty")"},
            {"BlankAlways", R"(serialize:"Always")"})

struct EmbeddedProps : Props {
  std::string Extra = "e";
};
BOOST_DESCRIBE_STRUCT(EmbeddedProps, (Props), (Extra))

TEST(Serialize, TagsTransformersAndEmbeddedPromotion) {
  static const SerializeTransformer st;
  static const CaseTransformer ct;
  static const NameTransformer nt;
  static const JsonTransformer jt;
  auto m = Serialize(EmbeddedProps{}, {&st, &ct, &nt, &jt});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, _] : *m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"blank", "blankAlways", "emptyList", "extra", "jr", "nilNumber",
                                            "nilRecord", "other_name", "record", "running_containers", "sessionId",
                                            "skipOne"}));
  EXPECT_EQ(std::any_cast<int64_t>(m->at("nilNumber")), 0);
  EXPECT_TRUE(std::any_cast<NilMap>(&m->at("nilRecord")));
  EXPECT_EQ(std::any_cast<std::string>(std::any_cast<Map>(m->at("record")).at("name")), "");
}

TEST(Serialize, OmitEmptyKeepsExistingEmptyListsAndMaps) {
  static const OmitEmptyTransformer oe;
  auto m = Serialize(Props{}, {&oe});
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->contains("EmptyList"));
  EXPECT_TRUE(m->contains("Record"));  // a record's (empty-valued) map is present, not empty
  EXPECT_TRUE(m->contains("BlankAlways"));
  EXPECT_FALSE(m->contains("Blank"));
  EXPECT_FALSE(m->contains("NilNumber"));
  EXPECT_FALSE(m->contains("SkipZero"));
}

TEST(Serialize, TimeStaysRawAndOwnPrivateFieldsFail) {
  HasTime h;
  h.When = base::FromUnixNano(42);
  auto m = Serialize(h, {});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(std::any_cast<base::Time>(m->at("When")), h.When);
  EXPECT_TRUE(std::any_cast<WithPrivate>(&m->at("P")));
  auto bad = Serialize(WithPrivate{}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrPrivateField));
  EXPECT_EQ(bad.error().Message(), "serializing: private field");
}

TEST(CaseTransformer, LowercaseFirstRuneAndAddSeparator) {
  struct Case {
    std::string in;
    char sep;
    std::string want;
  } cases[] = {
      {"RunningContainers", '_', "running_containers"},
      {"RunningContainers", ' ', "running containers"},
      {"AIWorkbenchRunning", '_', "a_i_workbench_running"},
      {"", '_', ""},
      {"ÉtatX", '_', "état_x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaseTransformer::LowercaseFirstRuneAndAddSeparator(c.in, c.sep), c.want) << c.in;
  }
  EXPECT_EQ(CaseTransformer().Transform("SessionId", {}, FieldValue{std::any(), false}), "sessionId");
}

TEST(DeepEqual, ListsMapsPointersAndJson) {
  using L = std::optional<std::vector<std::string>>;
  EXPECT_FALSE(DeepEqual(L{}, L{std::vector<std::string>{}}));
  EXPECT_TRUE(DeepEqual(L{{"a"}}, L{{"a"}}));
  EXPECT_FALSE(DeepEqual(L{{"a", "b"}}, L{{"b", "a"}}));
  EXPECT_FALSE(DeepEqual(base::json::Any(1), base::json::Any(1.0)));
  EXPECT_TRUE(DeepEqual(base::json::Any::parse(R"({"a":[1,{"b":2}]})"), base::json::Any::parse(R"({"a":[1,{"b":2}]})")));
  EXPECT_FALSE(DeepEqual(base::json::Any::parse(R"({"a":null})"), base::json::Any::object()));
  EXPECT_TRUE(DeepEqual(Outer{}, Outer{}));
  Outer o;
  o.Deep = "x";
  EXPECT_FALSE(DeepEqual(o, Outer{}));
}

}  // namespace
}  // namespace norvak::corehost::reflectx
