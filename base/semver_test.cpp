/*
 * Checks parsing, ordering and constraints through tables of literal texts. Parsed versions are
 * rendered back to text, so one string comparison covers all fields as well as rejection.
 * Orderings are asserted both ways round, with the swapped call expected to give the negated sign.
 * The constraint table reads its versions with the lenient parser, because it uses short and
 * "v"-prefixed spellings side by side.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::base::semver {
namespace {

// Shows the filled-in numbers, so "v1" comes out as "1.0.0". The word "invalid" cannot be mistaken
// for a parsed version, whose text starts with a digit.
std::string text(const std::optional<Version>& v) {
  if (!v) return "invalid";
  return v->major + "." + v->minor + "." + v->patch + (v->prerelease.empty() ? "" : "-" + v->prerelease) +
         (v->build.empty() ? "" : "+" + v->build);
}

// Both spellings over the same texts: what each accepts, and as what.
TEST(Semver, ParsesEachSpelling) {
  // strict is what Parse should give and go what ParseGo should give. No row is valid in both,
  // since one requires the "v" that the other refuses.
  struct Case {
    std::string in, strict, go;
  };
  // Some rows sit on a boundary: "alpha.01a" passes because it is not all digits while "01" fails,
  // "1.2.3--x" has the identifier "-x", and the row of twenty nines exceeds 64 bits.
  for (const auto& c : std::vector<Case>{
           {"1.2.3", "1.2.3", "invalid"},
           {"v1.2.3", "invalid", "1.2.3"},
           {"v1", "invalid", "1.0.0"},
           {"v1.2", "invalid", "1.2.0"},
           {"1.2", "invalid", "invalid"},
           {"v0.0.1", "invalid", "0.0.1"},
           {"1.0.0-alpha.1+build.001", "1.0.0-alpha.1+build.001", "invalid"},
           {"v1.2.3-alpha.01a", "invalid", "1.2.3-alpha.01a"},
           {"v1.2.3-01", "invalid", "invalid"},
           {"1.2.3-0", "1.2.3-0", "invalid"},
           {"1.2.3--x", "1.2.3--x", "invalid"},
           {"v1.2.3-", "invalid", "invalid"},
           {"v1.2.3+", "invalid", "invalid"},
           {"v1.2.3-a..b", "invalid", "invalid"},
           {"v1.2.3-a_b", "invalid", "invalid"},
           {"v1-rc", "invalid", "invalid"},
           {"v1.2+build", "invalid", "invalid"},
           {"v1.2.3.4", "invalid", "invalid"},
           {"v01.2.3", "invalid", "invalid"},
           {"01.0.0", "invalid", "invalid"},
           {"1.02.0", "invalid", "invalid"},
           {"v", "invalid", "invalid"},
           {"", "invalid", "invalid"},
           {"latest", "invalid", "invalid"},
           {" 1.2.3", "invalid", "invalid"},
           {"99999999999999999999.0.0", "99999999999999999999.0.0", "invalid"},
       }) {
    EXPECT_EQ(text(Parse(c.in)), c.strict) << c.in;
    EXPECT_EQ(text(ParseGo(c.in)), c.go) << c.in;
    EXPECT_EQ(IsValidGo(c.in), c.go != "invalid") << c.in;
  }
}

// Precedence both ways round, in Go's form (where invalid texts order lowest) and strictly.
TEST(Semver, OrdersByPrecedence) {
  struct Case {
    std::string a, b;
    int want;
  };
  // "v1.2.0" beats "1.2.0" because the second lacks its "v" and is invalid, and "1.2.0" ties with
  // "junk" because both are. Comparing as text would put rc.10 below rc.2 and 1.10.0 below 1.9.3.
  for (const auto& c : std::vector<Case>{
           {"v1.2.0", "v1.2.0", 0},
           {"v1.10.0", "v1.9.3", 1},
           {"v1.2", "v1.2.0", 0},
           {"v2", "v10", -1},
           {"v1.2.0", "1.2.0", 1},
           {"1.2.0", "junk", 0},
           {"v1.2.0-rc.1", "v1.2.0", -1},
           {"v1.2.0-rc.2", "v1.2.0-rc.10", -1},
           {"v1.2.0-rc.1", "v1.2.0-beta", 1},
           {"v1.2.0+build", "v1.2.0", 0},
           {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
           {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
           {"v1.0.0-alpha.beta", "v1.0.0-beta", -1},
           {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
           {"v1.0.0-2", "v1.0.0-beta", -1},
           {"v99999999999999999999.0.0", "v9.0.0", 1},
       }) {
    EXPECT_EQ(CompareGo(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareGo(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    // The same order without Go's "v", where both have it.
    if (!c.a.starts_with("v") || !c.b.starts_with("v")) continue;
    // Short forms such as "v1.2" have no strict reading, so either result may be empty and the row
    // is then passed over.
    auto x = Parse(c.a.substr(1)), y = Parse(c.b.substr(1));
    if (x && y) {
      EXPECT_EQ(Compare(*x, *y), c.want) << c.a << " vs " << c.b;
    }
  }
}

// Extension tags keep the order they have always had: a pre-release that ends where the
// other goes on with a word ranks above it.
TEST(Semver, OrdersAShorterPrereleaseAboveAFurtherWordWhenAsked) {
  // spec is the sign under the default rule and aboveWords the sign under kAboveWords. They differ
  // in the first row alone, where the longer text goes on with a word.
  struct Case {
    std::string a, b;
    int spec, aboveWords;
  };
  for (const auto& c : std::vector<Case>{{"1.0.0-alpha", "1.0.0-alpha.beta", -1, 1},
                                         {"1.0.0-alpha", "1.0.0-alpha.1", -1, -1},
                                         {"1.0.0-alpha.1", "1.0.0-alpha", 1, 1},
                                         {"1.0.0-2", "1.0.0-beta", -1, -1},
                                         {"1.0.0", "1.0.0-alpha", 1, 1}}) {
    auto x = Parse(c.a), y = Parse(c.b);
    // Both results are dereferenced below, so a text that fails to parse must end the test here.
    ASSERT_TRUE(x && y) << c.a << " " << c.b;
    EXPECT_EQ(Compare(*x, *y), c.spec) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(*y, *x), -c.spec) << c.b << " vs " << c.a;
    EXPECT_EQ(Compare(*x, *y, Shorter::kAboveWords), c.aboveWords) << c.a << " vs " << c.b;
    // Swapping the arguments makes the other side the one that ends first, which exercises the
    // opposite branch of the final sign choice.
    EXPECT_EQ(Compare(*y, *x, Shorter::kAboveWords), -c.aboveWords) << c.b << " vs " << c.a;
  }
}

// Looser spellings hand over pre-releases whose numbers may carry leading zeros.
TEST(Semver, ComparesPrereleasesOfLooserSpellings) {
  struct Case {
    std::string a, b;
    int want;
  };
  // "alpha.01" ties with "alpha.1" by value, and "alpha.002" is below "alpha.10" because 2 is less
  // than 10. An empty text stands for a release and so ranks above "rc1".
  for (const auto& c : std::vector<Case>{{"alpha.01", "alpha.1", 0},
                                         {"alpha.002", "alpha.10", -1},
                                         {"rc1", "", -1},
                                         {"", "", 0},
                                         {"2", "alpha", -1}}) {
    // The texts go straight to ComparePrerelease because Parse would refuse "alpha.01" and
    // "alpha.002".
    EXPECT_EQ(ComparePrerelease(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(ComparePrerelease(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
// Shows what the "-0" suffix does at each end of a range. 18.06.0-ce lies above 18.06.0-0 because
// a number ranks below a word, and the release 18.06.1 lies above 18.06.1-0, so "< 18.06.1-0"
// keeps it out. With "~20.10-0" the range ends before 20.11.0, and with "~23-0" before 24.0.0.
TEST(Constraint, EngineVersionRules) {
  struct Case {
    const char* constraint;
    const char* version;
    bool admitted;
  } cases[] = {
      {">= 18.06.0-0, < 18.06.1-0", "18.06.0-ce", true},
      {">= 18.06.0-0, < 18.06.1-0", "18.06.1", false},
      {"~18.09.1-0", "18.09.1", true},
      {"~18.09.1-0", "18.09.7", true},
      {"~18.09.1-0", "18.10.0", false},
      {"~20.10-0", "20.10.24", true},
      {"~20.10-0", "20.11.0", false},
      {"~23-0", "23.9.1", true},
      {"~23-0", "24.0.0", false},
      {"20.10.4-0 - 20.10.6", "20.10.6", true},
      {"20.10.4-0 - 20.10.6", "20.10.7", false},
      {"<= 19.03.0-beta2", "19.03.0-beta1", true},
      {"<= 19.03.0-beta2", "19.03.0-beta3", false},
      {"< 20.10.0", "20.10.0-rc1", false},  // no pre-release in the bound: none admitted
      {"23.0.1", "v23.0.1", true},
      {"23.0.1", "23.0.2", false},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "2.0.0", false},
      {"< 1 || > 3", "4.0", true},
      {"!= 2.0.0", "2.0.0", false},
  };
  for (const auto& c : cases) {
    auto constraint = NewConstraint(c.constraint);
    ASSERT_TRUE(constraint) << c.constraint;
    auto v = ParseLenient(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(constraint->Check(*v), c.admitted) << c.constraint << " / " << c.version;
  }
  // "1.2.3 -" has no space after its hyphen, so it is not taken as a range and the leftover " -"
  // fails the version parse.
  for (const char* bad : {"", ">= x", "1.2.3 -", "~", "1..2"}) EXPECT_FALSE(NewConstraint(bad)) << bad;
  for (const char* bad : {"", "x1", "1.2.3.4", "1.2-", "1.2+"}) EXPECT_FALSE(ParseLenient(bad)) << bad;
  // The stored number loses its leading zero, which is why "18.09" and "18.9" name the same
  // version.
  EXPECT_EQ(ParseLenient("v18.09")->minor, "9");
}

}  // namespace norvak::base::semver
