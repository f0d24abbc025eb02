/*
 * Runs a checker over three hand-made checks, one that passes, one that returns an error and one
 * that reports a problem, then compares the returned results and the captured warnings.
 */
#include "common/cmd/corehost/internal/compatibility/compatibility.h"

#include <gtest/gtest.h>

#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::compatibility {
namespace {

TEST(CompatibilityTest, AnIncompleteCheckIsLoggedAndSkipped) {
  auto passed = []() -> base::Result<CheckResult> { return CheckResult{}; };
  auto failed = []() -> base::Result<CheckResult> {
    CheckResult r;
    r.Failed = true;
    r.Title = "Old kernel";
    r.AutoOptoutID = "old-kernel";
    return r;
  };
  auto broken = []() -> base::Result<CheckResult> { return base::Error::New("WMI not answering"); };
  auto& captured = logger::testing::CapturedLog::Get();
  (void)captured.Take();
  auto results = NewChecker({passed, broken, failed})->CheckCompatibility();
  // Three checks give two results: the error leaves no gap, so the failed check moves up to index
  // 1. ASSERT stops here on a wrong size, before the indexing below.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].Failed);
  EXPECT_EQ(results[1].Title, "Old kernel");
  EXPECT_EQ(captured.Take(logger::Level::Warn),
            std::vector<std::string>{"unable to complete compatibility compatibilitycheck.Check: WMI not answering"});
  // The platform's own list is empty.
  EXPECT_TRUE(NewChecker()->CheckCompatibility().empty());
}

}  // namespace
}  // namespace norvak::corehost::compatibility
