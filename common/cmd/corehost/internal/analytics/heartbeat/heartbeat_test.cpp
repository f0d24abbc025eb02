/*
 * Tests the assembler with a stub collector that runs a given function and a stub preparer that
 * counts its calls. The checks look at the returned record and at captured log lines, and the log
 * also serves as the signal that a background task has got to a certain point. Each test makes its
 * own assembler, so registrations do not carry over.
 */
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::analytics::heartbeat {
namespace {

class funcCollector : public Collector {
 public:
  explicit funcCollector(std::function<void(const base::Context&, DailyHeartbeat&)> f) : f_(std::move(f)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override { f_(ctx, hb); }

 private:
  std::function<void(const base::Context&, DailyHeartbeat&)> f_;
};

class countingPreparer : public Preparer {
 public:
  void BeforeHeartbeat(const base::Context&) override { ++before; }
  void AfterHeartbeat(const base::Context&) override { ++after; }
  int before = 0, after = 0;
};

// Polls, because collectors log from their own tasks. A line that does not turn up fails the test
// without ending it, so the caller still runs its remaining steps.
void AwaitLog(const std::string& part) {
  auto& captured = logger::testing::CapturedLog::Get();
  EXPECT_TRUE(testmain::WaitUntil([&] { return !captured.Matching(part).empty(); })) << part;
}

TEST(HeartbeatTest, WithoutCollectorsHoldsOnlyTheTimeAndVersion) {
  heartbeat hb;
  // With no collectors the count of outstanding tasks starts at zero, so Event does not wait.
  auto got = hb.Event(base::Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AppVersionName, version::kAppVersion);
  EXPECT_NE(got->Timestamp, base::Time{});
  EXPECT_EQ(got->EventsSentCount, 0);
}

TEST(HeartbeatTest, MergesEveryCollectorsFieldsAndLogsWhatEachAdded) {
  auto& captured = logger::testing::CapturedLog::Get();
  // The checks below expect exactly one matching line, so lines from earlier tests must not be
  // counted.
  captured.Take();
  heartbeat hb;
  hb.RegisterCollector("counts", std::make_shared<funcCollector>([](auto&, DailyHeartbeat& h) {
    h.EventsSentCount = 3;
    h.EventsSentFromCache = 1;
  }));
  hb.RegisterCollector("engine", std::make_shared<funcCollector>([](auto&, DailyHeartbeat& h) { h.Engine = "linux/wsl2"; }));
  hb.RegisterCollector("quiet", std::make_shared<funcCollector>([](auto&, DailyHeartbeat&) {}));
  auto got = hb.Event(base::Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->EventsSentCount, 3);
  EXPECT_EQ(got->EventsSentFromCache, 1);
  EXPECT_EQ(got->Engine, "linux/wsl2");
  EXPECT_EQ(captured.Matching("quiet data added: <none>").size(), 1u);
  EXPECT_EQ(captured.Matching("counts data added: EventsSentCount, EventsSentFromCache").size(), 1u);
}

TEST(HeartbeatTest, ALateCollectorIsLeftOutAndCannotChangeTheReturnedRecord) {
  // Capturing starts before any collector can log: a line logged first would never be seen.
  logger::testing::CapturedLog::Get();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  heartbeat hb;
  hb.RegisterCollector("fast", std::make_shared<funcCollector>([](auto&, DailyHeartbeat& h) { h.Channel = "stable"; }));
  // Ignores its context and blocks until released, as a collector that overruns the deadline
  // would. It uses the test's locals by reference, so the test must not end before it has run.
  hb.RegisterCollector("slow", std::make_shared<funcCollector>([&](auto&, DailyHeartbeat& h) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    h.Engine = "late";
  }));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels only once "fast" has logged, which happens after its merge. So "stable" is certain to
  // be in the record and "late" is certain not to be.
  base::Task canceller("cancel", [&, cancel = cancel] {
    AwaitLog("fast data added");
    cancel();
  });
  auto got = hb.Event(ctx);
  canceller.Join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Channel, "stable");
  EXPECT_EQ(got->Engine, "");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // This line is logged after the collector function has returned, so mu, cv and released are no
  // longer in use when the test ends.
  AwaitLog("slow data collect timedout");
  EXPECT_EQ(got->Engine, "");
}

TEST(HeartbeatTest, PreparersAreToldAfterwardsEvenWithoutARecord) {
  heartbeat hb;
  auto p = std::make_shared<countingPreparer>();
  hb.RegisterPreparer("idle", p);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Ended before Event is called: the preparer is still told beforehand, no collector starts, and
  // the early return still tells it afterwards.
  cancel();
  EXPECT_FALSE(hb.Event(ctx));
  EXPECT_EQ(p->before, 1);
  EXPECT_EQ(p->after, 1);
}

}  // namespace
}  // namespace norvak::corehost::analytics::heartbeat
