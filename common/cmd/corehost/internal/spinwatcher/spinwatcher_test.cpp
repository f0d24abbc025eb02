#include "common/cmd/corehost/internal/spinwatcher/spinwatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::spinwatcher {
namespace {

using logger::testing::CapturedLog;
using namespace std::chrono_literals;

struct Listed {
  uint32_t pid;
  double cpu;
  std::string name = "corehost.exe", exe = "/app/corehost.exe";
};

// The watcher on a clock of its own: each pass sees the processes the script gives it.
struct FakeMachine {
  std::vector<std::vector<Listed>> passes;
  base::Time now{};
  size_t pass = 0;
  std::vector<base::Duration> waits;
  std::vector<std::tuple<uint32_t, std::string, std::string, base::Time>> reports;

  detail::Hooks hooks() {
    return {
        [this](const processes::ProcessVisitor& visit) -> base::Error {
          for (const auto& p : passes[pass - 1]) visit(p.pid, 1, p.name, p.exe, "", p.cpu).IgnoreError();
          return pass == 2 ? base::Error::New("access denied") : base::Error();
        },
        [this] { return now; },
        [this](const base::Context&, base::Duration d) {
          if (pass == passes.size()) return false;
          waits.push_back(d);
          now += d;
          ++pass;
          return true;
        },
        [this](uint32_t pid, std::string name, std::string exe) { reports.emplace_back(pid, name, exe, now); },
    };
  }
  std::vector<std::string> run() {
    (void)CapturedLog::Get().Take();
    detail::run(base::Context::Background(), hooks());
    return CapturedLog::Get().Matching("has been using high CPU for ");
  }
};

TEST(SpinWatcherTest, AProcessHotInEveryPassLogsAboutOnceAMinuteAndIsReportedOnce) {
  FakeMachine m;
  m.passes.assign(40, {{7, 95}, {8, 90}});
  auto lines = m.run();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "process 7 has been using high CPU for 0s", "process 7 has been using high CPU for 1m10s",
                       "process 7 has been using high CPU for 2m20s", "process 7 has been using high CPU for 3m30s",
                       "process 7 has been using high CPU for 4m40s"}));
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(std::get<0>(m.reports[0]), 7u);
  // Seen first after the idle minute, reported at the first pass more than 300 s later.
  EXPECT_EQ(std::get<3>(m.reports[0]) - base::Time{}, 370s);
  EXPECT_EQ(m.waits[0], 60s);
  EXPECT_EQ(m.waits[1], 10s);
  // A failed listing is logged and the pass goes on with what it got.
  EXPECT_EQ(CapturedLog::Get().Matching("listing norvak processes: access denied").size(), 1u);
}

TEST(SpinWatcherTest, ACooledProcessStartsAFreshStreakAndTheWatcherIdlesAgain) {
  FakeMachine m;
  m.passes = {{{7, 95}}, {{7, 10}}, {}, {{7, 99}}};
  auto lines = m.run();
  EXPECT_EQ(lines, (std::vector<std::string>{"process 7 has been using high CPU for 0s",
                                             "process 7 has been using high CPU for 0s"}));
  EXPECT_EQ(m.waits, (std::vector<base::Duration>{60s, 10s, 60s, 60s}));
  EXPECT_TRUE(m.reports.empty());
}

TEST(SpinWatcherTest, TheReportNamesTheProcessOrUnknown) {
  (void)CapturedLog::Get().Take();
  bugsnag::testing::LoopbackReports reports;
  sendProcessLeakReportToBugsnag(42, "", "");
  auto events = reports.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exceptions"][0]["message"], "unknown process is spinning");
  EXPECT_EQ(events[0]["metaData"]["process"]["pid"], 42);
  EXPECT_EQ(events[0]["metaData"]["process"]["exe"], "unknown");
  EXPECT_EQ(events[0]["severity"], "info");
  EXPECT_EQ(CapturedLog::Get()
                .Matching("process 42 (name unknown, exe unknown) has been using high CPU for over 5 minutes: "
                          "sending telemetry")
                .size(),
            1u);
}

}  // namespace
}  // namespace norvak::corehost::spinwatcher
