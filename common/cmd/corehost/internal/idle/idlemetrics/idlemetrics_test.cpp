#include "common/cmd/corehost/internal/idle/idlemetrics/idlemetrics.h"

#include <gtest/gtest.h>

namespace norvak::corehost::idle::idlemetrics {
namespace {

// A clock the test moves and a VM host process that has used 3 s of 10 s so far.
struct fixture {
  base::Time now = base::FromUnixNano(1'000'000'000'000);
  bool processFound = true;
  IdleTime metrics{[this]() -> base::Result<processes::PsOutput> {
                     if (!processFound) return base::Error::New("vmmem not found");
                     processes::PsOutput o;
                     o.Burnt = std::chrono::seconds(3);
                     o.Elapsed = std::chrono::seconds(10);
                     return o;
                   },
                   [this] { return now; }};
  void state(const std::string& s) {
    events::Event ev;
    ev.Norvak = s;
    EXPECT_FALSE(metrics.HandleEvent(ev));
  }
  void pass(double seconds) { now += std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds)); }
};

TEST(IdleTime, PausedAndShutDownIntervalsFollowTheMonitorAndTheEngine) {
  fixture f;
  f.state("starting");
  f.pass(2);
  f.state("running");
  f.state("running");  // a repeat is ignored
  f.metrics.OnReduceResources();
  f.metrics.OnPause(std::chrono::milliseconds(2500));
  f.pass(5);
  // A heartbeat while paused counts the open interval and leaves it open.
  analytics::heartbeat::DailyHeartbeat hb;
  f.metrics.CollectHeartbeatData({}, hb);
  EXPECT_EQ(hb.Idle.IdleTime.Paused, 5);
  EXPECT_EQ(hb.Idle.IdleTime.Reduced, 5);
  EXPECT_EQ(hb.Idle.IdleMetrics.TimeComputing, 3);
  f.pass(1);
  EXPECT_EQ(f.metrics.TimePaused(), std::chrono::seconds(6));

  // The user stops the engine while paused: the pause is dropped, the shut-down counts from
  // "stopped" to the next "running".
  f.state("stopping");
  f.pass(1);
  f.state("stopped");
  f.pass(4);
  EXPECT_EQ(f.metrics.TimeShutdown(), std::chrono::seconds(4));
  EXPECT_EQ(f.metrics.TimePaused(), base::Duration::zero());
  f.processFound = false;
  // Shut down: the totals alone, which kept the stopped run.
  std::lock_guard l(f.metrics.Lock());
  auto [cpu, running] = f.metrics.TimesComputing();
  EXPECT_EQ(cpu, std::chrono::seconds(3));
  EXPECT_EQ(running, std::chrono::seconds(10));
}

TEST(IdleTime, TheHeartbeatListsOneRecordPerTransition) {
  fixture f;
  f.metrics.OnPause(std::chrono::milliseconds(2500));
  f.metrics.OnUnpause(std::chrono::milliseconds(250));
  f.processFound = false;
  analytics::heartbeat::DailyHeartbeat hb;
  f.metrics.CollectHeartbeatData({}, hb);
  ASSERT_EQ(hb.Idle.IdleTransitions.size(), 2u);
  EXPECT_EQ(hb.Idle.IdleTransitions[0].Pause, 2.5);
  EXPECT_EQ(hb.Idle.IdleTransitions[0].Unpause, 0);
  EXPECT_EQ(hb.Idle.IdleTransitions[1].Unpause, 0.25);
  EXPECT_EQ(hb.Idle.IdleTransitions[1].Pause, 0);
  EXPECT_EQ(hb.Idle.IdleMetrics.TimeComputing, 0) << "without the VM's process the current run adds nothing";
}

TEST(Seconds, WholeSecondsPlusTheRestInNanoseconds) {
  EXPECT_EQ(Seconds(std::chrono::milliseconds(1500)), 1.5);
  EXPECT_EQ(Seconds(std::chrono::nanoseconds(1)), 1e-9);
}

}  // namespace
}  // namespace norvak::corehost::idle::idlemetrics
