/*
 * Checks the two halves of grouping separately: how messages are normalised, and how the duplicate
 * cache ages, loads and compacts. The cache tests run on a fake clock and a file in a temporary
 * folder, both supplied through hooks. They read the file only after the background appends have
 * finished.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/pkg/bugsnag/grouping.h"
#include "platform/env_testing.h"

namespace norvak::bugsnag {
namespace {

TEST(GrouperTest, ReplacesVariablePartsWithPlaceholders) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"exit status 1", "exit status<INT>"},
      {"pull library/nginx:1.25 failed", "pull <IMAGE> failed"},
      {"pull alpine:3.19@" + digest + " failed", "pull <IMAGE> failed"},
      {"layer " + digest, "layer <DIGEST>"},
      {"pull registry.local:5000/app:1.0", "pull <IMAGE>/<IMAGE>"},
      {"dial 10.0.0.1:8080 refused", "dial <IMAGE> refused"},
      {"no route to 10.0.0.1", "no route to <IP>"},
      {"fault at 0x7ffe12", "fault at <HEX>"},
      {"container 3f2504e0-4f89-41d3-9a0c-0305e82c3301 gone", "container <GUID> gone"},
      {"container a6ba7b81-9dad-11d1-80b4-00c04fd430c8 gone", "container a6ba7b81-9dad-11d1-80b4-00c04fd430c8 gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(Grouper().Normalise(c.in), c.want) << c.in;
  EXPECT_EQ(Grouper().computeGroupHash("x"), HexSHA512("x"));
  EXPECT_EQ(HexSHA512("").size(), 128u);
}

TEST(GrouperTest, ExtraGroupingsMakeNamedThingsAlike) {
  AssignGrouping("WSLDISTRONAME", {"Ubuntu-22.04", "Debian"});
  EXPECT_EQ(Grouper().computeGroupHash("distro Ubuntu-22.04 stopped"),
            Grouper().computeGroupHash("distro Debian stopped"));
  // Emptying the list undoes the grouping, which also keeps this process-wide setting from leaking
  // into other tests.
  AssignGrouping("WSLDISTRONAME", {});
  EXPECT_NE(Grouper().computeGroupHash("distro Ubuntu-22.04 stopped"),
            Grouper().computeGroupHash("distro Debian stopped"));
}

class DuplicateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Hooks("100"); }
  // Drops the hooks while the fixture still exists, since they capture it. The call first waits
  // for appends that would use them.
  void TearDown() override { SetDuplicateCacheHooksForTesting({}); }
  // Installing hooks also empties the cache's memory but leaves the file in place.
  void Hooks(std::string build) {
    SetDuplicateCacheHooksForTesting({.now = [this] { return now_; },
                                      .file = [this] { return dir_.Join("reports.log"); },
                                      .buildNumber = [build] { return build; }});
  }
  std::string Read() {
    WaitForAppendsForTesting();
    std::ifstream in(dir_.Join("reports.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  platform::testing::TempDir dir_;
  epoch now_ = 1'000'000'000;
};

TEST_F(DuplicateCacheTest, AKeyCountsForNinetyDaysAndPerBuild) {
  EXPECT_FALSE(isDuplicate("boom"));
  EXPECT_EQ(Read(), "1000000000-" + HexSHA512("100-boom") + "\n");
  now_ += kDuplicateWindow;
  EXPECT_TRUE(isDuplicate("boom"));  // exactly 90 days later: still a duplicate
  now_ += 1;
  EXPECT_FALSE(isDuplicate("boom"));
  // The memory is emptied here as well, so it is the comparison of keys that proves the build
  // number takes part, not the isDuplicate call after it.
  Hooks("101");
  EXPECT_NE(newHash("boom"), HexSHA512("100-boom"));
  EXPECT_FALSE(isDuplicate("boom"));
}

// Of the two good lines for one key the later time wins: 999999995 over 999999990. The loader
// takes the key as it stands, so a bare hash without a build number serves here.
TEST_F(DuplicateCacheTest, LoadingDropsBadOldAndRepeatedLines) {
  const std::string a = HexSHA512("a"), b = HexSHA512("b");
  std::ofstream(dir_.Join("reports.log")) << "x-" << a << "\n"                        // not a number
                                          << a << "\n"                                // no "-"
                                          << "5-" << a << "-x\n"                      // two "-"
                                          << now_ - kDuplicateWindow - 1 << "-" << b << "\n"  // too old
                                          << now_ - 10 << "-" << a << "\n"
                                          << now_ - 5 << "-" << a << "\n";
  ASSERT_FALSE(initDuplicateCache());
  EXPECT_EQ(Read(), std::to_string(now_ - 5) + "-" + a + "\n");
  // A file that does not exist loads without an error.
  SetDuplicateCacheHooksForTesting({.now = [this] { return now_; },
                                    .file = [this] { return dir_.Join("missing.log"); },
                                    .buildNumber = [] { return "1"; }});
  EXPECT_FALSE(initDuplicateCache());
}

}  // namespace
}  // namespace norvak::bugsnag
