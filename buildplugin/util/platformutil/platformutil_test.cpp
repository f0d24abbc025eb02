/*
 * Tests parsing, deduplication and formatting, comparing platforms by their keys. Expectations
 * that depend on the machine are built from DefaultPlatform instead of being written out.
 */
#include "buildplugin/util/platformutil/platformutil.h"

#include <gtest/gtest.h>

#include "engineclient/api/types/ocispec/ocispec.h"

namespace norvak::buildplugin::util::platformutil {
namespace {

// A failed parse is reported here and gives an empty list, so the caller's comparison can go on
// without touching a missing value.
std::vector<std::string> keys(const base::Result<std::vector<Platform>>& list) {
  EXPECT_TRUE(list.ok()) << list.error().Message();
  return list.ok() ? Format(*list) : std::vector<std::string>{};
}

TEST(Parse, Lists) {
  EXPECT_EQ(keys(Parse({"linux/amd64,linux/arm64", "linux/arm/v7"})),
            (std::vector<std::string>{"linux/amd64", "linux/arm64", "linux/arm/v7"}));
  // Parse keeps duplicates; removing them is left to Dedupe.
  EXPECT_EQ(keys(Parse({"linux/amd64", "linux/amd64"})), (std::vector<std::string>{"linux/amd64", "linux/amd64"}));
  // Aliases and upper case are normalised: "x86_64" becomes "amd64", "aarch64/v8" loses its
  // variant, and "armhf" gains "v7".
  EXPECT_EQ(keys(Parse({"Linux/x86_64", "linux/aarch64/v8", "linux/armhf"})),
            (std::vector<std::string>{"linux/amd64", "linux/arm64", "linux/arm/v7"}));
  EXPECT_EQ(keys(Parse({})), std::vector<std::string>{});
  auto local = Parse({"LOCAL"});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, std::vector<Platform>{engineclient::api::types::ocispec::DefaultPlatform()});
  // An OS alone takes the machine's architecture; an architecture alone the machine's OS.
  EXPECT_EQ(keys(Parse({"linux", "arm64"})),
            (std::vector<std::string>{Key(engineclient::api::types::ocispec::DefaultPlatform()), "linux/arm64"}));
}

// Each bad text follows a good one, which shows that a single failure refuses the whole list. The
// trailing comma is reported against the empty part alone, because the parts are parsed one by
// one.
TEST(Parse, Refused) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"linux/amd64,", R"("" is an invalid component of "": platform specifier component must match )"
                       R"("^[A-Za-z0-9_.-]+$": invalid argument)"},
      {"nonsense", R"("nonsense": unknown operating system or architecture: invalid argument)"},
      {"a/b/c/d", R"("a/b/c/d": cannot parse platform specifier: invalid argument)"},
  };
  for (const auto& c : cases) {
    auto list = Parse({"linux/arm64", c.text});
    ASSERT_FALSE(list.ok()) << c.text;
    EXPECT_EQ(list.error().Message(), c.message);
    EXPECT_TRUE(base::Is(list.error(), base::ErrInvalid));
  }
}

TEST(Dedupe, FirstOfEachKey) {
  auto list = Parse({"linux/amd64", "linux/arm64", "linux/amd64"});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Format(Dedupe(*list)), (std::vector<std::string>{"linux/amd64", "linux/arm64"}));
  // Both records have the key "unknown", so the second is dropped although its architecture
  // differs. The one kept is normalised, from "x86_64" to "amd64".
  std::vector<Platform> noOS = {{.Architecture = "x86_64"}, {.Architecture = "arm64"}};
  auto kept = Dedupe(noOS);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Architecture, "amd64");
}

// Format does not normalise, so "x86_64" stays as it is, and a record without an OS becomes
// "unknown" even with an architecture.
TEST(Format, AsHandedIn) {
  EXPECT_EQ(Format({{.Architecture = "arm", .OS = "linux", .Variant = "v7"}, {.Architecture = "amd64"},
                    {.Architecture = "x86_64", .OS = "linux"}}),
            (std::vector<std::string>{"linux/arm/v7", "unknown", "linux/x86_64"}));
}

}  // namespace
}  // namespace norvak::buildplugin::util::platformutil
