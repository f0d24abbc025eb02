#include "common/cmd/corehost/internal/desktopstate/desktopstate.h"

#include <chrono>

#include "base/context.h"
#include "base/json_any.h"
#include "common/pkg/errordef/encoding.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::desktopstate {
namespace {

constexpr int kExitUnhandledError = 150;
std::atomic<int> g_exit_code{0};

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("desktopstate");
  return log;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

tracker::tracker(std::shared_ptr<telemetrylink::Telemetry> telemetry) : telemetry_(std::move(telemetry)) {}

std::shared_ptr<tracker> New(std::shared_ptr<telemetrylink::Telemetry> telemetry) {
  return std::make_shared<tracker>(std::move(telemetry));
}

int ExitCode() { return g_exit_code.load(); }
void ResetExitCode() { g_exit_code.store(0); }

DesktopState tracker::current() {
  std::lock_guard lock(m);
  return currentState;
}

void tracker::SetIdleMonitor(IdleStatus idle) { idleMonitor = std::move(idle); }

void tracker::SendStateNow() { send(nowNanos()); }

void tracker::setStartInfo(bool starting) {
  telemetry_->SetTabValue("state", base::json::Any{{"Starting", starting}, {"Restart", hasStarted}});
}

void tracker::updateError(const std::string& text) {
  if (text.empty()) return;
  base::Error decoded;
  if (base::Error failure = errordef::UnmarshalJSON(text, decoded)) {
    err = base::Errorf("failed decoding error message '%s', decoding failure: %w", text, failure);
    return;
  }
  err = decoded;
}

void tracker::HandleEvent(const EngineEvent& event) {
  if (event.EngineState.empty()) return;
  std::lock_guard lock(m);
  if (idleMonitor && idleMonitor()) {
    Log().Infof("idle mode activated: skipping event %s", event.EngineState);
    return;
  }
  if (event.Content.empty()) {
    Log().Infof("backend state changed to %s", event.EngineState);
  } else {
    Log().Infof("backend state changed to %s (%s)", event.EngineState, event.Content);
  }
  auto move = [&](const DesktopState& to) {
    if (currentState == to || exitEventSent) return false;
    currentState = to;
    updateError(event.Error);
    send(event.Timestamp);
    return true;
  };
  if (event.EngineState == "running") {
    setStartInfo(false);
    if (currentState != EngineRunningState && !exitEventSent) hasStarted = true;
    move(EngineRunningState);
  } else if (event.EngineState == "stopped") {
    move(EngineStoppedState);
  } else if (event.EngineState == "starting") {
    if (move(EngineStartingState)) setStartInfo(true);
  } else if (event.EngineState == "stopping") {
    move(EngineStoppingState);
  }
}

void tracker::SendExitState(const base::Error& ending) {
  std::lock_guard lock(m);
  if (ending && err && ending.Message() != err.Message()) Log().Infof("overwriting desktop state error: %v", err);
  base::Error taken = isCancellation(ending) ? err : ending;
  int code = 0;
  if (taken && !isCancellation(taken)) {
    err = taken;
    errordef::DesktopError found = errordef::FindRecovery(taken);
    if (found) component = found->Component();
    if (found && found->HasRecovery()) {
      currentState = ExitHealthyState;
    } else {
      currentState = ExitBadState;
      code = kExitUnhandledError;
    }
  } else if (currentState == EngineStartingState) {
    currentState = ExitStartingState;
  } else if (currentState == EngineStoppingState) {
    currentState = ExitStoppingState;
  } else {
    currentState = ExitHealthyState;
  }
  g_exit_code.exchange(code);
  send(nowNanos());
  exitEventSent = true;
}

void tracker::send(int64_t timestamp) {
  telemetry_->Count("backend_state", 1, {{"state", currentState}});
  Log().Infof("sending desktop state:%s", currentState);
  base::json::Any event{{"Status", currentState}, {"HasStarted", hasStarted}, {"Timestamp", timestamp}};
  if (err) event["Error"] = obfuscate::ObfuscateString(err.Message());
  if (!component.empty()) event["Component"] = component;
  telemetry_->TrackEvent("DesktopState", event);
}

}  // namespace norvak::corehost::desktopstate
