/*
 * Checks the send gate against settings held in memory: answers at once when no sign-in is
 * required, waiting when it is, and release by a sign-in or by Unlock. A sender task asks IsOptOut
 * and stores 1 for opted out or 0 for allowed, so -1 means that it has not been answered.
 */
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "common/cmd/corehost/internal/analytics/tracking/optout/optout.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::analytics::tracking::optout {
namespace {

// Settings held by the test, with the change callbacks the gate registers.
struct fakeSettings {
  std::mutex mu;
  settings now;
  std::vector<std::function<void(const settings&, const settings&)>> callbacks;

  // Both functions capture this, so the settings must be declared before the gate that uses them.
  SettingsView View() {
    return {[this] {
              std::lock_guard lock(mu);
              return now;
            },
            [this](auto cb) {
              std::lock_guard lock(mu);
              callbacks.push_back(std::move(cb));
            }};
  }
  void Change(settings next) {
    settings old;
    {
      std::lock_guard lock(mu);
      old = now;
      now = next;
    }
    // Runs after mu is released and now is stored: a callback may read the settings without
    // deadlock, and a sender it frees sees the new values.
    for (auto& cb : callbacks) cb(old, next);
  }
};

TEST(OptOutTest, AnOpenGateAnswersFromConsentAtOnce) {
  for (bool consent : {true, false}) {
    fakeSettings s;
    s.now = {.AnalyticsEnabled = consent};
    optOutTierValidation gate(s.View());
    EXPECT_EQ(gate.IsOptOut(), !consent);
    EXPECT_EQ(gate.IsOptOutLazy(), !consent);
    EXPECT_TRUE(s.callbacks.empty());
  }
}

TEST(OptOutTest, RequiredSignInHoldsSendingUntilSomeoneSignsIn) {
  fakeSettings s;
  s.now = {.Logged = true, .MustLogIn = true, .AnalyticsEnabled = true};  // signed in already: still locked
  optOutTierValidation gate(s.View());
  EXPECT_FALSE(gate.IsOptOutLazy());
  std::atomic<int> answer{-1};
  base::Task sender("sender", [&] { answer = gate.IsOptOut() ? 1 : 0; });
  s.Change({.Logged = false, .MustLogIn = true, .AnalyticsEnabled = true});  // still locked
  // Time for the sender to go through if it wrongly could: that it does not is the point.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answer, -1);
  // The first change that arrives with Logged true clears the opt-out; with consent given,
  // IsOptOut returns false and the answer is 0.
  s.Change({.Logged = true, .MustLogIn = true, .AnalyticsEnabled = true});
  sender.Join();
  EXPECT_EQ(answer, 0);
}

TEST(OptOutTest, UnlockingAtShutdownLetsHeldEventsGoNowhere) {
  auto& captured = logger::testing::CapturedLog::Get();
  // Drops what earlier tests logged, since the unlock line is counted below.
  captured.Take();
  fakeSettings s;
  s.now = {.MustLogIn = true, .AnalyticsEnabled = true};
  optOutTierValidation gate(s.View());
  std::atomic<int> answer{-1};
  base::Task sender("sender", [&] { answer = gate.IsOptOut() ? 1 : 0; });
  gate.Unlock();
  // The second call finds the gate unlocked already and must not log again.
  gate.Unlock();
  sender.Join();
  EXPECT_EQ(answer, 1);  // nobody signed in: still opted out
  EXPECT_EQ(captured.Matching("analytics sending unlocked").size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::analytics::tracking::optout
