#include "common/pkg/extensions/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/env_testing.h"

namespace norvak::extensions::scheduler {
namespace {

TEST(PeriodFromEnv, OnlyAPositiveSpanReplacesTheDefault) {
  const base::Duration def = std::chrono::hours(6);
  struct Case {
    std::string value;
    base::Duration want;
  };
  for (const Case& c : std::vector<Case>{{"10m", std::chrono::minutes(10)},
                                         {"1h30m", std::chrono::minutes(90)},
                                         {"", def},
                                         {"ten", def},
                                         {"0s", def},
                                         {"-5m", def}}) {
    platform::testing::ScopedEnv env;
    env.Set("DESKTOP_EXTENSIONS_JOB_RECURRENCE_DURATION", c.value);
    EXPECT_EQ(PeriodFromEnv("DESKTOP_EXTENSIONS_JOB_RECURRENCE_DURATION", def), c.want) << c.value;
  }
}

TEST(PeriodicScheduler, RunsAtOnceThenEachPeriodUntilTheContextEnds) {
  PeriodicScheduler s("test job", std::chrono::milliseconds(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> thrice;
  std::atomic<int> runs{0};
  s.Start(ctx, [&](const base::Context&) {
    if (++runs == 3) thrice.set_value();
  });
  thrice.get_future().wait();
  cancel();
  // The timer goes before what it touches.
  s = PeriodicScheduler("test job", std::chrono::hours(1));
  EXPECT_GE(runs.load(), 3);
}

}  // namespace
}  // namespace norvak::extensions::scheduler
