// What the resource saver achieves: how long the VM's resources were reduced, paused or shut
// down, how much processor and running time the VM's host process used, and how long each
// pause, unpause, start and stop took.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/pkg/processes/processes.h"

namespace norvak::corehost::idle::idlemetrics {

struct PauseTransition {
  double Pause = 0;
};
struct UnpauseTransition {
  double Unpause = 0;
};
struct StartTransition {
  double Start = 0;
};
struct StopTransition {
  double Stop = 0;
};
using Transition = std::variant<PauseTransition, UnpauseTransition, StartTransition, StopTransition>;

// The whole seconds of d plus its remaining nanoseconds as a fraction.
double Seconds(base::Duration d);

// The VM host process's figures; processes::CpuTimes unless a test gives its own.
using CpuTimesFunc = std::function<base::Result<processes::PsOutput>()>;

class IdleTime : public events::EventListener, public analytics::heartbeat::Collector {
 public:
  explicit IdleTime(CpuTimesFunc cpuTimes = {}, std::function<base::Time()> now = {});

  void OnReduceResources();
  void OnIncreaseResources();
  void OnPause(base::Duration took);
  void OnUnpause(base::Duration took);
  base::Error HandleEvent(events::Event event) override;

  // (processor time, running time) of the current run of the VM's host process; (0, 0) when
  // it cannot be read.
  std::pair<base::Duration, base::Duration> TimeComputingSinceStartup();
  // (processor total, running total) over every run; the caller holds Lock().
  std::pair<base::Duration, base::Duration> TimesComputing();
  base::Duration TimeReducedResources();
  base::Duration TimePaused();
  base::Duration TimeShutdown();
  std::vector<Transition> Transitions();
  void CollectHeartbeatData(const base::Context& ctx, analytics::heartbeat::DailyHeartbeat& heartbeat) override;

  // The record's lock, for callers of TimesComputing.
  std::mutex& Lock() { return m_; }

 private:
  base::Duration openLength(const std::optional<base::Time>& since) const;

  std::mutex m_;
  CpuTimesFunc cpuTimes_;
  std::function<base::Time()> now_;
  base::Duration totalTimeReducedResources_{0};
  std::optional<base::Time> currentlyReducedResourcesSince_;
  base::Duration totalTimePaused_{0};
  std::optional<base::Time> currentlyPausedSince_;
  base::Duration totalTimeShutdown_{0};
  std::optional<base::Time> currentlyShutdownSince_;
  base::Duration totalTimeElapsed_{0};
  base::Duration totalTimeComputing_{0};
  std::vector<Transition> transitions_;
  std::string lastNorvakState_;
  base::Time norvakStartTime_{};
  base::Time norvakStopTime_{};
};

}  // namespace norvak::corehost::idle::idlemetrics
