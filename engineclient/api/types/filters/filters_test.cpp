/*
 * Checks filter sets from building and sharing through matching to their JSON and legacy list
 * forms. Most tests fill an Args with Add, but null sets, empty sets and false flags come from
 * decoded JSON, since Add stores true flags and Del drops emptied keys. Tables hold the cases,
 * with a label or input printed on failure.
 */
#include "engineclient/api/types/filters/filters.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvak::engineclient::api::types::filters {
namespace {

// A decoding failure is reported but does not end the test, so the caller goes on with whatever
// the set holds.
Args Decoded(std::string_view json) {
  Args a;
  base::Error err = a.UnmarshalJSON(json);
  EXPECT_FALSE(err) << err.Message();
  return a;
}

// Sorting a copy keeps the comparisons independent of the order in which values are returned.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FilterArgs, JSONAndLegacyForms) {
  Args empty;
  EXPECT_EQ(*ToJSON(empty), "");
  EXPECT_EQ(*empty.MarshalJSON(), "{}");
  // A set without keys gives empty text for each version, although MarshalJSON itself writes {}.
  for (const char* v : {"", "1.9", "1.21", "1.48"}) EXPECT_EQ(*ToParamWithVersion(v, empty), "") << v;

  Args a;
  a.Add("dangling", "true");
  a.Add("label", "a=b");
  struct Case {
    std::string version, want;
  };
  // Versions compare by their numbers, not as text: "1.9" is older than "1.22" and gets the list
  // form, although it would sort after it as a string.
  const Case cases[] = {
      {"", R"({"dangling":{"true":true},"label":{"a=b":true}})"},
      {"1.22", R"({"dangling":{"true":true},"label":{"a=b":true}})"},
      {"1.48", R"({"dangling":{"true":true},"label":{"a=b":true}})"},
      {"1.21", R"({"dangling":["true"],"label":["a=b"]})"},
      {"1.9", R"({"dangling":["true"],"label":["a=b"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*ToParamWithVersion(c.version, a), c.want) << c.version;

  // The list form has no place for false flags or null sets, so both keys end up with empty lists,
  // while the map form keeps them as decoded.
  Args f = Decoded(R"({"a":{"x":false},"n":null})");
  EXPECT_EQ(*ToParamWithVersion("1.21", f), R"({"a":[],"n":[]})");
  EXPECT_EQ(*ToJSON(f), R"({"a":{"x":false},"n":null})");
  // Get returns values whatever their flag, but ExactMatch obeys it, so x is listed and still does
  // not match.
  EXPECT_EQ(f.Get("a"), std::vector<std::string>{"x"});
  EXPECT_FALSE(f.ExactMatch("a", "x"));

  auto q = getFiltersQuery(a);
  EXPECT_EQ(q->at("filters"), std::vector<std::string>{R"({"dangling":{"true":true},"label":{"a=b":true}})"});
  EXPECT_TRUE(getFiltersQuery(empty)->empty());
}

TEST(FilterArgs, UnmarshalAddsToSharedContent) {
  Args a;
  a.Add("keep", "1");
  a.Add("over", "old");
  Args copy = a;
  // Decoding through the copy shows in a, because both share one map. "over" loses "old" rather
  // than gaining a second value, and "keep" is not touched.
  ASSERT_FALSE(copy.UnmarshalJSON(R"({"over":{"new":true}})"));
  EXPECT_EQ(a.Get("keep"), std::vector<std::string>{"1"});
  EXPECT_EQ(a.Get("over"), std::vector<std::string>{"new"});

  // Reading takes the map form alone; the list form is an error.
  base::Error err = a.UnmarshalJSON(R"({"x":["a"]})");
  EXPECT_TRUE(err);
  EXPECT_TRUE(a.UnmarshalJSON("{bad"));
}

TEST(FilterArgs, AddDelGetAndSharing) {
  Args a;
  a.Add("k", "v1");
  a.Add("k", "v2");
  a.Add("j", "x");
  EXPECT_EQ(a.Len(), 2u);
  EXPECT_EQ(Sorted(a.Get("k")), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(a.Get("absent").empty());
  // Removing the last value removes the key too, so Len drops from 2 to 1.
  a.Del("j", "x");
  EXPECT_EQ(a.Len(), 1u);
  EXPECT_FALSE(a.Contains("j"));
  a.Del("absent", "x");
  EXPECT_EQ(a.Len(), 1u);

  Args copy = a;
  Args clone = a.Clone();
  // The clone has its own map and the plain copy does not, so a sees just the key added through
  // the copy.
  clone.Add("only-clone", "1");
  copy.Add("through-copy", "1");
  EXPECT_FALSE(a.Contains("only-clone"));
  EXPECT_TRUE(a.Contains("through-copy"));

  // A key with a null set still counts as present and survives Clone, and a later Add gives it a
  // real set.
  Args nulls = Decoded(R"({"n":null})");
  EXPECT_TRUE(nulls.Contains("n"));
  EXPECT_TRUE(nulls.Clone().Contains("n"));
  nulls.Add("n", "v");
  EXPECT_EQ(nulls.Get("n"), std::vector<std::string>{"v"});
}

TEST(FilterArgs, Matching) {
  Args a;
  a.Add("one", "abc");
  a.Add("two", "a");
  a.Add("two", "b");
  a.Add("re", "^ab+c$");
  // This pattern does not compile and sorts before "^ab+c$", so it is tried first and must not
  // keep the good one from matching.
  a.Add("re", "[");
  // Also not a valid pattern, so it can match just by being equal to the source, as the "bad
  // exact" row shows.
  a.Add("bad", "(");
  struct Case {
    std::string name;
    bool got, want;
  };
  // "xx abbbc" fails because the pattern is anchored at the start, whereas the plain "b" of key
  // "two" is found in the middle of "xxbxx".
  const Case cases[] = {
      {"exact absent key", a.ExactMatch("none", "x"), true},
      {"exact hit", a.ExactMatch("one", "abc"), true},
      {"exact miss", a.ExactMatch("one", "abcd"), false},
      {"unique two values", a.UniqueExactMatch("two", "a"), false},
      {"unique one value", a.UniqueExactMatch("one", "abc"), true},
      {"unique absent", a.UniqueExactMatch("none", "x"), true},
      {"fuzzy prefix", a.FuzzyMatch("one", "abcdef"), true},
      {"fuzzy no prefix", a.FuzzyMatch("one", "xabc"), false},
      {"match regexp", a.Match("re", "xx abbbc"), false},
      {"match anchored regexp", a.Match("re", "abbbc"), true},
      {"match bad only", a.Match("bad", "x"), false},
      {"match bad exact", a.Match("bad", "("), true},
      {"match unanchored", a.Match("two", "xxbxx"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A key with an empty set behaves like an absent one and restricts nothing.
  Args none = Decoded(R"({"e":{}})");
  EXPECT_TRUE(none.ExactMatch("e", "x"));
  EXPECT_TRUE(none.FuzzyMatch("e", "x"));
}

TEST(FilterArgs, MatchKVList) {
  Args a;
  a.Add("label", "a");
  a.Add("label", "b=c=d");
  // "e=" demands an empty text, which is stricter than "e" alone, where any text would do.
  a.Add("empty", "e=");
  struct Case {
    std::string key;
    std::map<std::string, std::string> sources;
    bool want;
  };
  // Both label values must hold: the fourth row fails because b is "c" and not "c=d", the fifth
  // because a is missing. Empty sources fail for a key with values but pass for the absent key.
  const Case cases[] = {
      {"label", {}, false},
      {"none", {}, true},
      {"label", {{"a", "anything"}, {"b", "c=d"}}, true},
      {"label", {{"a", ""}, {"b", "c"}}, false},
      {"label", {{"b", "c=d"}}, false},
      {"empty", {{"e", ""}}, true},
      {"empty", {{"e", "x"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(a.MatchKVList(c.key, c.sources), c.want) << c.key;
}

TEST(FilterArgs, GetBoolOrDefault) {
  struct Case {
    std::string json;
    bool def, want;
    std::string err;
  };
  // Each error row expects def back along with the error. With "0" and "true" together the answer
  // is def, true, and the message lists both values; {"1":false} says nothing, as its flag is
  // false.
  const Case cases[] = {
      {R"({})", true, true, ""},
      {R"({"d":{"1":true,"true":true}})", false, true, ""},
      {R"({"d":{"false":true}})", true, false, ""},
      {R"({"d":{"0":true,"true":true}})", true, true, "invalid filter 'd=[0 true]'"},
      {R"({"d":{"yes":true}})", false, false, "invalid filter 'd=[yes]'"},
      {R"({"d":{}})", true, true, "invalid filter 'd'"},
      {R"({"d":null})", false, false, "invalid filter 'd'"},
      {R"({"d":{"1":false}})", false, false, "invalid filter 'd=[1]'"},
  };
  for (const Case& c : cases) {
    auto [got, err] = Decoded(c.json).GetBoolOrDefault("d", c.def);
    EXPECT_EQ(got, c.want) << c.json;
    // Empty text in the table stands for no error.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.json;
    if (err) {
      EXPECT_TRUE(errdefs::IsInvalidParameter(err));
    }
  }
}

TEST(FilterArgs, ValidateAndWalk) {
  Args a;
  a.Add("label", "x");
  a.Add("name", "n1");
  a.Add("name", "n2");
  EXPECT_FALSE(a.Validate({{"label", true}, {"name", true}}));
  // name is refused in the same way whether it is listed with false or, as on the next line, not
  // listed at all.
  EXPECT_EQ(a.Validate({{"label", true}, {"name", false}}).Message(), "invalid filter 'name'");
  EXPECT_EQ(a.Validate({{"label", true}}).Message(), "invalid filter 'name'");
  // A set without keys passes even when nothing is accepted.
  EXPECT_FALSE(Args().Validate({}));
  EXPECT_EQ(invalidFilter("", std::nullopt).Message(), "invalid filter");
  EXPECT_EQ(invalidFilter("k", std::vector<std::string>{}).Message(), "invalid filter 'k=[]'");

  std::vector<std::string> seen;
  EXPECT_FALSE(a.WalkValues("name", [&](const std::string& v) {
    seen.push_back(v);
    return base::Error();
  }));
  EXPECT_EQ(Sorted(seen), (std::vector<std::string>{"n1", "n2"}));
  // Two values are stored but one call is counted, which shows that the walk ends at the first
  // error.
  int calls = 0;
  base::Error stop = a.WalkValues("name", [&](const std::string&) {
    calls++;
    return base::Error::New("stop");
  });
  EXPECT_EQ(stop.Message(), "stop");
  EXPECT_EQ(calls, 1);
  // The callback would return an error if it ran, so getting none shows that it is not called for
  // an absent key.
  EXPECT_FALSE(a.WalkValues("absent", [](const std::string&) { return base::Error::New("called"); }));
}

}  // namespace
}  // namespace norvak::engineclient::api::types::filters
