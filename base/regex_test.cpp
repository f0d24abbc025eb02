/*
 * Pins down what callers of Regexp see: exact error texts, which matches and groups come back, and
 * how replacement templates expand. Expected values are literals, so a change in wording, match
 * order or offsets fails here. Finding starts with one pattern and a copy of it used side by side,
 * then moves to patterns that can match nothing, are anchored or meet multi-byte characters. The
 * replacement table runs over a single source text, so its rows differ by template alone.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/strings.h"

namespace norvak::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Regexp, CompileErrorsAsGo) {
  const struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "error parsing regexp: unexpected ): `abc)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"(?P<>a)", "error parsing regexp: invalid named capture: `(?P<>`"},
  };
  for (const auto& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    // ASSERT stops the test if a pattern compiles, because the error read next means something for
    // a failed result alone.
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.want);
  }
  EXPECT_THROW(Regexp::MustCompile("("), Panic);
  // EXPECT_THROW proves the type; the call is repeated to read the text, which quotes the pattern
  // and then carries Compile's message.
  try {
    Regexp::MustCompile("(");
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "regexp: Compile(\"(\"): error parsing regexp: missing closing ): `(`");
  }
}

TEST(Regexp, FindsAsGo) {
  Regexp re = Regexp::MustCompile(R"(a(x*)b(y)?)");
  Regexp copy = re;  // copies share the compiled program
  EXPECT_EQ(copy.String(), "a(x*)b(y)?");
  EXPECT_TRUE(re.MatchString("zaxxbz"));
  EXPECT_FALSE(re.MatchString("zz"));
  EXPECT_EQ(re.FindString("-axxb-"), "axxb");
  EXPECT_EQ(re.FindString("--"), "");
  EXPECT_EQ(re.FindStringIndex("-axxb-"), (std::vector<size_t>{1, 5}));
  EXPECT_TRUE(re.FindStringIndex("--").empty());
  // The optional group took no part but keeps its slot, so the result still has three entries.
  EXPECT_EQ(copy.FindStringSubmatch("axxb"), (Strings{"axxb", "xx", ""}));
  EXPECT_TRUE(re.FindStringSubmatch("zz").empty());
  EXPECT_EQ(re.NumSubexp(), 2);

  Regexp star = Regexp::MustCompile("a*");
  // Offset 0 gives an empty match and 1 to 4 gives "aaa"; the empty match at 4 touches that one
  // and is dropped, so the last "" is at 5.
  EXPECT_EQ(star.FindAllString("baaab", -1), (Strings{"", "aaa", ""}));
  EXPECT_EQ(star.FindAllString("baaab", 2), (Strings{"", "aaa"}));
  // Anchors and word boundaries see the text before the search position.
  EXPECT_EQ(Regexp::MustCompile("^a").FindAllString("aaa", -1), (Strings{"a"}));
  EXPECT_EQ(Regexp::MustCompile(R"(\bfoo)").FindAllStringIndex("xfoo foo", -1),
            (std::vector<std::pair<size_t, size_t>>{{5, 8}}));
  EXPECT_EQ(Regexp::MustCompile(".").FindAllString("日本", -1), (Strings{"日", "本"}));

  Regexp kv = Regexp::MustCompile(R"((?P<key>\w+)=(\w*))");
  EXPECT_EQ(kv.SubexpNames(), (Strings{"", "key", ""}));
  EXPECT_EQ(kv.FindAllStringSubmatch("a=1 b=", -1), (std::vector<Strings>{{"a=1", "a", "1"}, {"b=", "b", ""}}));
}

TEST(Regexp, ReplaceExpandsAsGo) {
  Regexp re = Regexp::MustCompile(R"(a(x*)b)");
  // The source has two matches, "ab" with an empty group and "axxb" with "xx", so "$1" yields
  // "--xx-". An unclosed "${1" and a lone "$" stay as written.
  const struct {
    const char* repl;
    const char* want;
  } cases[] = {
      {"T", "-T-T-"},
      {"$1", "--xx-"},
      {"$1W", "---"},  // the group named "1W" does not exist
      {"${1}W", "-W-xxW-"},
      {"$$1", "-$1-$1-"},
      {"$", "-$-$-"},
      {"${1", "-${1-${1-"},
      {"$9", "---"},
  };
  for (const auto& c : cases) EXPECT_EQ(re.ReplaceAllString("-ab-axxb-", c.repl), c.want) << c.repl;

  Regexp names = Regexp::MustCompile(R"((?P<first>\w+)\s(?P<last>\w+))");
  EXPECT_EQ(names.ReplaceAllString("Alan Turing", "${last} ${first}"), "Turing Alan");
  EXPECT_EQ(names.ReplaceAllString("Alan Turing", "$last!"), "Turing!");

  // The empty match right after "aaa" is not replaced; otherwise a second X would stand before the
  // last b.
  EXPECT_EQ(Regexp::MustCompile("a*").ReplaceAllString("baaab", "X"), "XbXbX");
  EXPECT_EQ(re.ReplaceAllLiteralString("-ab-axxb-", "$1"), "-$1-$1-");
  EXPECT_EQ(re.ReplaceAllStringFunc("-ab-axxb-", [](std::string_view m) { return ToUpper(m); }), "-AB-AXXB-");
  EXPECT_EQ(QuoteMeta("1.5-2.0?"), R"(1\.5-2\.0\?)");
}

}  // namespace
}  // namespace norvak::base
