#include "common/cmd/corehost/internal/desktopstate/desktopstate.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json_any.h"
#include "common/pkg/errordef/encoding.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::desktopstate {
namespace {

struct recording : telemetrylink::NoTelemetry {
  void TrackEvent(const std::string& name, const base::json::Any& fields) override {
    if (name == "DesktopState") events.push_back(fields);
  }
  void SetTabValue(const std::string& tab, const base::json::Any& value) override {
    if (tab == "state") tabs.push_back(value);
  }
  std::vector<base::json::Any> events, tabs;
};

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("engines", {});
  return h;
}

TEST(DesktopStateTest, ExitStateAndCode) {
  const base::Error unhandled = errs().New("disk full");
  const base::Error handled = errs().WithRecovery(base::Error::New("vm gone"), recovery::VMHasShutdown);
  struct Case {
    std::string name;
    std::vector<std::string> engineStates;
    std::string eventError;  // carried by the last event
    base::Error ending;
    DesktopState want;
    int code;
  } cases[] = {
      {"HealthyStop", {"starting", "running"}, "", base::ErrCanceled, ExitHealthyState, 0},
      {"NoEventsNoError", {}, "", {}, ExitHealthyState, 0},
      {"CancelledWhileStarting", {"starting"}, "", base::ErrCanceled, ExitStartingState, 0},
      {"CancelledWhileStopping", {"running", "stopping"}, "", base::ErrCanceled, ExitStoppingState, 0},
      {"UnhandledEnding", {"running"}, "", unhandled, ExitBadState, 150},
      {"HandledEnding", {"running"}, "", handled, ExitHealthyState, 0},
      {"CancelAfterEventWithUnhandledError", {"stopped"}, errordef::MarshalError(unhandled), base::ErrCanceled,
       ExitBadState, 150},
      {"CancelAfterUndecodableEventError", {"stopped"}, "not json", base::ErrCanceled, ExitBadState, 150},
      {"CancelAfterEventWithHandledError", {"stopped"}, errordef::MarshalError(handled), base::ErrCanceled,
       ExitHealthyState, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tel = std::make_shared<recording>();
    auto t = New(tel);
    for (size_t i = 0; i < c.engineStates.size(); ++i) {
      t->HandleEvent({c.engineStates[i], i + 1 == c.engineStates.size() ? c.eventError : "", "", 1});
    }
    t->SendExitState(c.ending);
    EXPECT_EQ(t->current(), c.want);
    EXPECT_EQ(ExitCode(), c.code);
    ASSERT_FALSE(tel->events.empty());
    EXPECT_EQ(tel->events.back()["Status"], c.want);
    ResetExitCode();
  }
}

TEST(DesktopStateTest, EventsSendChangesOnlyAndStopAfterExit) {
  auto tel = std::make_shared<recording>();
  auto t = New(tel);
  t->SendStateNow();
  for (const char* s : {"starting", "running", "running", "stopping", "", "paused", "starting"}) {
    t->HandleEvent({s, "", "", 7});
  }
  std::vector<std::string> sent;
  for (const auto& e : tel->events) sent.push_back(e["Status"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{InitState, EngineStartingState, EngineRunningState, EngineStoppingState,
                                            EngineStartingState}));
  // A restart after the first run is marked as such for crash reports.
  ASSERT_FALSE(tel->tabs.empty());
  EXPECT_EQ(tel->tabs.back(), (base::json::Any{{"Starting", true}, {"Restart", true}}));

  t->SendExitState({});
  const size_t after_exit = tel->events.size();
  t->HandleEvent({"running", "", "", 9});
  EXPECT_EQ(tel->events.size(), after_exit);
  EXPECT_EQ(t->current(), ExitStartingState);
  ResetExitCode();
}

TEST(DesktopStateTest, IdleSkipsEventsAndErrorsAreRedacted) {
  auto tel = std::make_shared<recording>();
  auto t = New(tel);
  bool idle = true;
  t->SetIdleMonitor([&] { return idle; });
  t->HandleEvent({"running", "", "", 1});
  EXPECT_TRUE(tel->events.empty());
  idle = false;
  t->SendExitState(base::Error::New("proxy http://user:hunter2@proxy.example:3128 refused"));
  ASSERT_EQ(tel->events.size(), 1u);
  const std::string text = tel->events[0]["Error"].get<std::string>();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  ResetExitCode();
}

}  // namespace
}  // namespace norvak::corehost::desktopstate
