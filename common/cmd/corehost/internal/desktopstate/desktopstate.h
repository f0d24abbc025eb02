// The desktop state of one backend run: from start through the engine's phases to one of four
// exit states, each sent as a usage event; at shutdown it derives the process's exit code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"

namespace norvak::corehost::desktopstate {

using DesktopState = std::string;
inline const DesktopState InitState = "InitState";
inline const DesktopState EngineStartingState = "EngineStartingState";
inline const DesktopState EngineRunningState = "EngineRunningState";
inline const DesktopState EngineStoppingState = "EngineStoppingState";
inline const DesktopState EngineStoppedState = "EngineStoppedState";
inline const DesktopState ExitHealthyState = "ExitHealthyState";
inline const DesktopState ExitBadState = "ExitBadState";
inline const DesktopState ExitStartingState = "ExitStartingState";
inline const DesktopState ExitStoppingState = "ExitStoppingState";

// What the tracker reads of a backend event.
struct EngineEvent {
  std::string EngineState;  // "starting", "running", "stopping", "stopped", ...
  std::string Error;        // a serialised desktop error, or ""
  std::string Content;
  int64_t Timestamp = 0;    // nanoseconds since the Unix epoch
};

// The resource saver's idle status.
using IdleStatus = std::function<bool()>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void HandleEvent(const EngineEvent& event) = 0;
  virtual void SendExitState(const base::Error& ending) = 0;
  virtual void SendStateNow() = 0;
  virtual void SetIdleMonitor(IdleStatus idle) = 0;
};

class tracker : public Tracker {
 public:
  explicit tracker(std::shared_ptr<telemetrylink::Telemetry> telemetry);
  void HandleEvent(const EngineEvent& event) override;
  void SendExitState(const base::Error& ending) override;
  void SendStateNow() override;
  void SetIdleMonitor(IdleStatus idle) override;

  DesktopState current();

 private:
  void send(int64_t timestamp);
  void updateError(const std::string& text);
  void setStartInfo(bool starting);

  std::mutex m;
  std::shared_ptr<telemetrylink::Telemetry> telemetry_;
  DesktopState currentState = InitState;
  bool hasStarted = false;
  base::Error err;
  std::string component;
  bool exitEventSent = false;
  IdleStatus idleMonitor;
};

std::shared_ptr<tracker> New(std::shared_ptr<telemetrylink::Telemetry> telemetry);

// The exit code that the last SendExitState recorded: 0 or 150 (0 when none was recorded).
int ExitCode();
// Forgets the recorded code (tests).
void ResetExitCode();

}  // namespace norvak::corehost::desktopstate
