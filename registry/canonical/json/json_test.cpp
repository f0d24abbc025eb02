/*
 * Checks the JSON writer's regular and canonical modes against exact text, then its refusals, the
 * nesting limit and the reader's member matching. The small records near the top set up writer
 * rules such as member order, tag options, embedded name clashes and values that supply their own
 * JSON or text. The two table tests run the writer while the table is being built, and their loops
 * then compare results with expected text. The nesting test drives writer and reader past the
 * limit and then round-trips a document within it.
 */
#include "registry/canonical/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>

#include "base/json_any.h"

namespace norvak::registry::canonical::json {

namespace cj = norvak::registry::canonical::json;

// Declares b before a so that the two modes differ: regular output keeps the declared order,
// canonical output sorts a first.
struct BA {
  std::string b = "1";
  std::string a = "2";
};
BOOST_DESCRIBE_STRUCT(BA, (), (b, a))

struct Quoted {
  int64_t N = 7;
  // Under the string option a string is encoded twice, x becoming "\"x\"", while N turns into "7"
  // and Num stays a bare 5.
  std::string S = "x";
  Number Num{"5"};
};
BOOST_DESCRIBE_STRUCT(Quoted, (), (N, S, Num))
NORVAK_TAGS(Quoted, {"N", R"(json:",string")"}, {"S", R"(json:",string")"}, {"Num", R"(json:",string")"})

struct Tags {
  int Skip = 1;
  // The trailing comma makes "-" the member's name; without the comma, as on Skip, the member is
  // left out.
  int Dash = 2;
  // Zero together with omitempty, so it is absent from both expected outputs.
  int Bad = 0;
  // Z (0x5A) sorts before a (0x61) by bytes, so the canonical order here equals the declared one.
  std::string Zeta = "z";
  std::string alpha = "a";
};
BOOST_DESCRIBE_STRUCT(Tags, (), (Skip, Dash, Bad, Zeta, alpha))
NORVAK_TAGS(Tags, {"Skip", R"(json:"-")"}, {"Dash", R"(json:"-,")"}, {"Bad", R"(json:"a\\b,omitempty")"})

// Two embedded records at one depth both give X: neither is listed; the outer X beats both.
struct E1 {
  int X = 1;
  // Given by E1 alone, so it is still listed when the two X members cancel out.
  int Y = 1;
};
BOOST_DESCRIBE_STRUCT(E1, (), (X, Y))
struct E2 {
  int X = 2;
};
BOOST_DESCRIBE_STRUCT(E2, (), (X))
struct Both : E1, E2 {};
BOOST_DESCRIBE_STRUCT(Both, (E1, E2), ())
struct Outer : E1, E2 {
  int X = 3;
};
BOOST_DESCRIBE_STRUCT(Outer, (E1, E2), (X))

struct Spaced {
  // Self-made JSON is compacted and its < escaped in both modes, but its members are not sorted: b
  // stays before a even in canonical output.
  base::Result<std::string> MarshalJSON() const { return std::string(R"({ "b" : [ 1 , 2 ] , "a" : "<x>" })"); }
};
struct Broken {
  base::Result<std::string> MarshalJSON() const { return std::string("{"); }
};
struct Text {
  base::Result<std::string> ProduceText() const { return std::string("a<\"b"); }
};
struct WithBroken {
  int A = 1;
  Broken B;
};
BOOST_DESCRIBE_STRUCT(WithBroken, (), (A, B))

TEST(Writer, GoldenOutputs) {
  struct Case {
    std::string name;
    base::Result<std::string> regular, canonical;
    // An empty wantCanonical means the canonical result is not checked.
    std::string wantRegular, wantCanonical;
  };
  auto both = [](std::string name, const auto& v, std::string r, std::string c) {
    return Case{std::move(name), cj::Marshal(v), cj::MarshalCanonical(v), std::move(r), std::move(c)};
  };
  // An optional without a value gives null, unlike the empty vector below, which gives [].
  std::optional<std::vector<int>> nilSlice;
  std::shared_ptr<int> nilPtr;
  const std::string s = "a<b>&\"c\"\t";
  const std::vector<Case> cases = {
      both("nil slice", nilSlice, "null", "null"),
      both("nil pointer", nilPtr, "null", "null"),
      both("empty any", Any(), "null", "null"),
      both("empty map", std::map<std::string, int>{}, "{}", "{}"),
      both("empty list", std::vector<int>{}, "[]", "[]"),
      both("empty bytes", std::vector<uint8_t>{}, R"("")", R"("")"),
      both("integral float", 3.0, "3", "3"),
      both("million", 1e6, "1e+06", "1000000"),
      both("hundred thousand", 1e5, "100000", "100000"),
      both("1234567", 1234567.0, "1.234567e+06", "1234567"),
      both("tiny", 0.00001, "1e-05", ""),
      both("small", 0.0001, "0.0001", ""),
      both("float32", 0.1f, "0.1", ""),
      both("negative zero", -0.0, "-0", "0"),
      both("record order", BA{}, R"({"b":"1","a":"2"})", R"({"a":"2","b":"1"})"),
      both("map keys by bytes", std::map<std::string, int>{{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})",
           R"({"B":3,"a":2,"b":1})"),
      both("string", s, R"("a\u003cb\u003e\u0026\"c\"\t")", "\"a<b>&\\\"c\\\"\t\""),
      both("bad byte", std::string("\xff"), R"("\ufffd")", "\"\xff\""),
      both("line separator", std::string("\u2028"), R"("\u2028")", "\"\u2028\""),
      both("quoted option", Quoted{}, R"({"N":"7","S":"\"x\"","Num":5})", R"({"N":"7","Num":5,"S":"\"x\""})"),
      both("number", Number{"1.50"}, "1.50", "1.50"),
      both("empty number", Number{}, "0", "0"),
      both("tags", Tags{}, R"({"-":2,"Zeta":"z","alpha":"a"})", R"({"-":2,"Zeta":"z","alpha":"a"})"),
      both("ambiguous embedded", Both{}, R"({"Y":1})", R"({"Y":1})"),
      both("outer wins", Outer{}, R"({"Y":1,"X":3})", R"({"X":3,"Y":1})"),
      both("own form", Spaced{}, R"({"b":[1,2],"a":"\u003cx\u003e"})", R"({"b":[1,2],"a":"\u003cx\u003e"})"),
      both("own text", Text{}, R"("a\u003c\"b")", "\"a<\\\"b\""),
      both("any", Any::parse(R"({"b": [1.0, 2.5e0], "a": "<"})"), R"({"a":"\u003c","b":[1,2.5]})", ""),
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.regular.ok()) << c.name << ": " << c.regular.error().Message();
    EXPECT_EQ(*c.regular, c.wantRegular) << c.name;
    // Used for fractions such as 0.0001, which canonical mode refuses; the Errors test pins that
    // refusal with 2.5.
    if (c.wantCanonical.empty()) continue;
    ASSERT_TRUE(c.canonical.ok()) << c.name << ": " << c.canonical.error().Message();
    EXPECT_EQ(*c.canonical, c.wantCanonical) << c.name;
  }
}

TEST(Writer, Errors) {
  struct Case {
    std::string name;
    base::Error err;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"fraction", cj::MarshalCanonical(2.5).error(), "json: unsupported value: 2.5"},
      {"NaN", cj::MarshalCanonical(std::nan("")).error(), "json: unsupported value: NaN"},
      {"+Inf regular", cj::Marshal(inf).error(), "json: unsupported value: +Inf"},
      {"-Inf", cj::MarshalCanonical(-inf).error(), "json: unsupported value: -Inf"},
      {"2^63", cj::MarshalCanonical(9223372036854775808.0).error(), "json: unsupported value: 9.223372036854776e+18"},
      {"-2^64", cj::MarshalCanonical(-18446744073709551616.0).error(), "json: unsupported value: -1.8446744073709552e+19"},
      {"int keys", cj::Marshal(std::map<int, std::string>{}).error(), "json: unsupported type: map[int]string"},
      {"bad number", cj::Marshal(Number{"1."}).error(), R"(json: invalid number literal "1.")"},
      {"invalid own form", cj::Marshal(WithBroken{}).error(),
       "json: error calling MarshalJSON for type norvak::registry::canonical::json::Broken: unexpected end of JSON input"},
      {"empty raw message", cj::Marshal(RawMessage{}).error(),
       "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    // Just the tail of this message is compared, so the full text in the table, with its qualified
    // type name, is not enforced.
    if (c.name == "invalid own form") {
      EXPECT_NE(c.err.Message().find("unexpected end of JSON input"), std::string::npos) << c.err.Message();
      continue;
    }
    EXPECT_EQ(c.err.Message(), c.text) << c.name;
  }
  EXPECT_TRUE(base::As<UnsupportedValueError>(cj::MarshalCanonical(2.5).error()));
  // The lowest int64 is exactly -2^63, whereas the 2^63 refused above is one past the highest.
  EXPECT_EQ(*cj::MarshalCanonical(-9223372036854775808.0), "-9223372036854775808") << "-2^63 still fits";
}

TEST(Writer, NestingStopsAtTheReadersLimit) {
  Any deep = Any::array();
  Any* at = &deep;
  // Each round adds one array inside the innermost one and steps into it, so deep ends up with
  // 10002 levels counting the outermost. The pointer stays valid because an array gets no further
  // elements once it has been entered.
  for (int i = 0; i < 10001; i++) {
    (*at).push_back(Any::array());
    at = &(*at)[0];
  }
  auto r = cj::MarshalCanonical(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: exceeded max depth");
  // One level past 10000 is enough for the reader to refuse. Its error is a SyntaxError without
  // the "json: " prefix that the writer's message carries.
  std::string text = std::string(10001, '[') + std::string(10001, ']');
  Any back;
  base::Error err = cj::Unmarshal(text, back);
  ASSERT_TRUE(base::As<SyntaxError>(err));
  EXPECT_EQ(err.Message(), "exceeded max depth");
  // Within the limit, both ways.
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  ASSERT_FALSE(cj::Unmarshal(ok, back));
  EXPECT_EQ(*cj::MarshalCanonical(back), ok);
}

struct Named {
  std::string Name;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Named, (), (Name, name))
struct Small {
  int8_t x = 5;
  std::string y;
  bool b = false;
};
BOOST_DESCRIBE_STRUCT(Small, (), (x, y, b))

TEST(Reader, MembersAndTypeErrors) {
  Named n;
  // The exact spelling goes to name. NAME matches neither member exactly, so case is ignored and
  // it lands in Name.
  ASSERT_FALSE(cj::Unmarshal(R"({"name": "second", "NAME": "first"})", n));
  EXPECT_EQ(n.name, "second");
  EXPECT_EQ(n.Name, "first");

  Small s;
  // All three values have the wrong type or range, and the error reports the first: 300 does not
  // fit int8, whose highest value is 127.
  base::Error err = cj::Unmarshal(R"({"x": 300, "y": true, "b": "t"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number 300 into Go struct field Small.x of type int8");
  EXPECT_EQ(s.x, 5) << "the old value stays";

  Number num;
  // A quoted value is taken without checking that it is a number, so the text can hold 12x.
  ASSERT_FALSE(cj::Unmarshal(R"("12x")", num));
  EXPECT_EQ(num.text, "12x");
  ASSERT_FALSE(cj::Unmarshal("1.50", num));
  EXPECT_EQ(*num.Float64(), 1.5);
  EXPECT_FALSE(num.Int64().ok());

  Any generic;
  ASSERT_FALSE(cj::Unmarshal(R"({"k": 1})", generic));
  EXPECT_TRUE(generic["k"].is_number_float()) << "generic numbers are floats";
  std::string bad;
  // A leading zero is a complete number, so the 1 after it counts as trailing input. That syntax
  // error is reported rather than the mismatch between a number and a string.
  EXPECT_EQ(cj::Unmarshal("01", bad).Message(), "invalid character '1' after top-level value");
}

}  // namespace norvak::registry::canonical::json
