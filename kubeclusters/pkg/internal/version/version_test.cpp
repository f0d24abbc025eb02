/*
 * Checks parsing and ordering of versions with tables of texts and expected results, followed by
 * single checks that do not fit the tables. The parse table runs the same text through both
 * dialects where they differ, and compares either the printed version or the exact error message,
 * so a changed message text fails it too.
 */
#include "kubeclusters/pkg/internal/version/version.h"

#include <gtest/gtest.h>

namespace norvak::kubeclusters::pkg::internal::version {
namespace {

TEST(Parse, BothDialectsAndTheirErrors) {
  struct Case {
    std::string text;
    bool semver;
    std::string want;  // String() or the error
  } cases[] = {
      {" v1.30.2 ", true, "1.30.2"},
      {" v1.30.2 ", false, "1.30.2"},
      {"1.30", false, "1.30"},
      {"1.30", true, "illegal version string \"1.30\""},
      {"v1.30.2-rc.1+abc", true, "1.30.2-rc.1+abc"},
      {"v1.30.2-rc.1+abc", false, "1.30.2"},
      {"01.2.3", true, "illegal zero-prefixed version component \"01\" in \"01.2.3\""},
      {"01.2.3", false, "illegal zero-prefixed version component \"01\" in \"01.2.3\""},
      {"1.02.3", false, "1.2.3"},
      {"1.02.3", true, "illegal zero-prefixed version component \"02\" in \"1.02.3\""},
      {"1.2.3-01", true, "illegal zero-prefixed version component \"01\" in \"1.2.3-01\""},
      {"1.2.3-0a", true, "1.2.3-0a"},
      {"1.2.3\n", true, "could not parse \"1.2.3\\n\" as version"},
      {"1.2.3 \t", true, "1.2.3"},
      {"1.2.3_x", true, "could not parse pre-release/metadata (_x) in version \"1.2.3_x\""},
      {"1.99999999999999999999.0", false,
       "illegal non-numeric version component \"99999999999999999999\" in \"1.99999999999999999999.0\": "
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      {"v1.2.3+meta", true, "1.2.3+meta"},
  };
  for (const auto& c : cases) {
    auto v = c.semver ? ParseSemantic(c.text) : ParseGeneric(c.text);
    // One column serves for success and failure, as an error message cannot be mistaken for a
    // printed version. The flag is shown on failure because some texts occur twice.
    EXPECT_EQ(v.ok() ? v->String() : v.error().Message(), c.want) << c.text << " semver=" << c.semver;
  }
  auto rc = ParseSemantic("v1.30.2-rc.1+abc");
  EXPECT_EQ(rc->PreRelease(), "rc.1");
  EXPECT_EQ(rc->BuildMetadata(), "abc");
  // Setting the patch number pads 1.2 to three numbers first; reading it from the unpadded version
  // gives 0.
  EXPECT_EQ(ParseGeneric("1.2")->WithPatch(7).String(), "1.2.7");
  EXPECT_EQ(ParseGeneric("1.2")->Patch(), 0u);
}

// Numeric pre-release ids compare as numbers, so alpha.2 is below alpha.10, and they rank below
// words. A longer id list wins when the shared part is equal, and build texts do not matter.
TEST(Compare, OrderOfVersionsAndPreReleases) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2.3-alpha", "1.2.3", -1},          {"1.2.3-alpha.2", "1.2.3-alpha.10", -1},
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", 1}, {"1.2.3-a.b", "1.2.3-a.b.c", -1},
      {"1.2.3+x", "1.2.3+y", 0},             {"1.3.0", "1.2.9", 1},
  };
  for (const auto& c : cases) {
    auto got = ParseSemantic(c.a)->Compare(c.b);
    // Stops the test before an error result is dereferenced.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  // A generic side switches pre-release order off, so 1.24 counts as at least v1.24.0-alpha.1.
  // Between two semantic versions the alpha would be lower than 1.24.0.
  auto generic = ParseGeneric("1.24");
  auto constant = MustParseSemantic("v1.24.0-alpha.1.592+370031cadac624");
  EXPECT_EQ(*generic->Compare("v1.24.0-alpha.1.592+370031cadac624"), 0);
  EXPECT_TRUE(generic->AtLeast(constant));
  EXPECT_FALSE(generic->LessThan(constant));
  EXPECT_EQ(*ParseGeneric("1.2")->Compare("1.2.0"), 0);
  EXPECT_FALSE(ParseSemantic("1.2.3")->Compare("junk").ok());
  // Two numbers are too few for the strict dialect, which here ends in a panic instead of an error
  // result.
  EXPECT_THROW(MustParseSemantic("1.2"), base::Panic);
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::internal::version
