/*
 * Keeps running totals of the time the VM spent reduced, paused and shut down, and of the
 * processor and running time of its host process. Each interval is an optional start time plus a
 * total: an event opens it, a later one closes it into the total, and readers add the open part
 * without closing it. The monitor's calls drive the reduced and paused intervals, engine state
 * events the shut-down one. One mutex guards the whole record, and the heartbeat copies it out
 * under that lock.
 */
#include "common/cmd/corehost/internal/idle/idlemetrics/idlemetrics.h"

#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::idle::idlemetrics {
namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("idlemetrics"));
  return *log;
}

// Adds the open interval to total and clears its start, so closing twice, or closing what was
// never opened, adds nothing.
void closeInterval(base::Duration& total, std::optional<base::Time>& since, base::Time now) {
  if (!since) return;
  total += now - *since;
  since.reset();
}

}  // namespace

// The cast cuts toward zero and the rest keeps the sign: 1500 ms is 1 + 500000000 / 1e9 = 1.5.
double Seconds(base::Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// An empty function selects the real source, so the members can be called without a check.
IdleTime::IdleTime(CpuTimesFunc cpuTimes, std::function<base::Time()> now)
    : cpuTimes_(cpuTimes ? std::move(cpuTimes) : CpuTimesFunc(&processes::CpuTimes)),
      now_(now ? std::move(now) : std::function<base::Time()>(&base::Now)) {}

// A repeated call keeps the first start time, so the interval is not cut short.
void IdleTime::OnReduceResources() {
  std::lock_guard l(m_);
  if (!currentlyReducedResourcesSince_) currentlyReducedResourcesSince_ = now_();
}

void IdleTime::OnIncreaseResources() {
  std::lock_guard l(m_);
  closeInterval(totalTimeReducedResources_, currentlyReducedResourcesSince_, now_());
}

// took is how long the pausing itself lasted, not how long the VM stays paused; 2500 ms is
// recorded as 2.5. The transition is recorded even if a pause is already open.
void IdleTime::OnPause(base::Duration took) {
  std::lock_guard l(m_);
  if (!currentlyPausedSince_) currentlyPausedSince_ = now_();
  currentlyShutdownSince_.reset();
  transitions_.push_back(PauseTransition{Seconds(took)});
}

void IdleTime::OnUnpause(base::Duration took) {
  std::lock_guard l(m_);
  closeInterval(totalTimePaused_, currentlyPausedSince_, now_());
  currentlyShutdownSince_.reset();
  transitions_.push_back(UnpauseTransition{Seconds(took)});
}

// Events without an engine state are ignored, and so are repeats of the last state, which would
// otherwise add a second transition or count a run twice. A state not named below is only
// remembered.
base::Error IdleTime::HandleEvent(events::Event event) {
  if (event.Norvak.empty()) return {};
  std::lock_guard l(m_);
  const std::string& state = event.Norvak;
  if (state == lastNorvakState_) return {};
  base::Time now = now_();
  if (state == "starting") {
    norvakStartTime_ = now;
  } else if (state == "running") {
    // Shut-down time ends here, at "running", and so includes the start. With "starting" at 0 s
    // and "running" at 2 s the transition reads 2.
    closeInterval(totalTimeShutdown_, currentlyShutdownSince_, now);
    // A pause still open at this point is dropped without being added to the total.
    currentlyPausedSince_.reset();
    transitions_.push_back(StartTransition{Seconds(now - norvakStartTime_)});
  } else if (state == "stopping") {
    norvakStopTime_ = now;
    // Read at "stopping", while the host process can still be there to ask; its figures join the
    // totals because the next run begins from new ones.
    auto [cpu, elapsed] = TimeComputingSinceStartup();
    totalTimeComputing_ += cpu;
    totalTimeElapsed_ += elapsed;
    Log().Infoln("Compute time increased by", base::FormatDuration(cpu), "to", base::FormatDuration(totalTimeComputing_),
               "on", base::FormatDuration(totalTimeElapsed_));
  } else if (state == "stopped") {
    if (!currentlyShutdownSince_) currentlyShutdownSince_ = now;
    currentlyPausedSince_.reset();
    transitions_.push_back(StopTransition{Seconds(now - norvakStopTime_)});
  }
  lastNorvakState_ = state;
  return {};
}

// Takes no lock, as HandleEvent and TimesComputing call it with m_ held; cpuTimes_ must therefore
// not call back into methods that lock. A failed read counts as zero and leaves the totals usable.
std::pair<base::Duration, base::Duration> IdleTime::TimeComputingSinceStartup() {
  auto times = cpuTimes_();
  if (!times.ok()) {
    Log().WithError(times.error()).Warn("retrieving cpu times");
    return {base::Duration{0}, base::Duration{0}};
  }
  return {times->Burnt, times->Elapsed};
}

std::pair<base::Duration, base::Duration> IdleTime::TimesComputing() {
  // While shut down, the last run is already in the totals, so the process is not asked.
  if (currentlyShutdownSince_) {
    Log().Infoln("Compute time at shutdown", base::FormatDuration(totalTimeComputing_), "on",
               base::FormatDuration(totalTimeElapsed_));
    return {totalTimeComputing_, totalTimeElapsed_};
  }
  auto [cpu, elapsed] = TimeComputingSinceStartup();
  Log().Infoln("Compute time at run", base::FormatDuration(cpu), "/", base::FormatDuration(elapsed), "added to",
             base::FormatDuration(totalTimeComputing_), "/", base::FormatDuration(totalTimeElapsed_), "total",
             base::FormatDuration(totalTimeComputing_ + cpu) + "/" + base::FormatDuration(totalTimeElapsed_ + elapsed));
  return {totalTimeComputing_ + cpu, totalTimeElapsed_ + elapsed};
}

// Zero when the interval is not open, which lets callers add it unconditionally.
base::Duration IdleTime::openLength(const std::optional<base::Time>& since) const {
  return since ? now_() - *since : base::Duration{0};
}

base::Duration IdleTime::TimeReducedResources() {
  std::lock_guard l(m_);
  return totalTimeReducedResources_ + openLength(currentlyReducedResourcesSince_);
}

base::Duration IdleTime::TimePaused() {
  std::lock_guard l(m_);
  return totalTimePaused_ + openLength(currentlyPausedSince_);
}

base::Duration IdleTime::TimeShutdown() {
  std::lock_guard l(m_);
  return totalTimeShutdown_ + openLength(currentlyShutdownSince_);
}

std::vector<Transition> IdleTime::Transitions() {
  std::lock_guard l(m_);
  return transitions_;
}

// Works out the times directly instead of through TimePaused and its like, which would lock m_ a
// second time. Totals and transitions are not reset, so the figures accumulate from one heartbeat
// to the next.
void IdleTime::CollectHeartbeatData(const base::Context&, analytics::heartbeat::DailyHeartbeat& heartbeat) {
  std::lock_guard l(m_);
  auto& idle = heartbeat.Idle;
  idle.IdleTime.Reduced = Seconds(totalTimeReducedResources_ + openLength(currentlyReducedResourcesSince_));
  idle.IdleTime.Paused = Seconds(totalTimePaused_ + openLength(currentlyPausedSince_));
  idle.IdleTime.Shutdown = Seconds(totalTimeShutdown_ + openLength(currentlyShutdownSince_));
  auto [cpu, running] = TimesComputing();
  idle.IdleMetrics.TimeComputing = Seconds(cpu);
  idle.IdleMetrics.TimeRunning = Seconds(running);
  // The list is rebuilt from the full record, so passing the same heartbeat again gives no
  // duplicates.
  idle.IdleTransitions.clear();
  for (const Transition& t : transitions_) {
    analytics::data::IdleTranstionsUnionedType u;
    std::visit(
        [&u](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Exactly one field is set for each record, the one of the variant's type; the others
          // keep their defaults.
          if constexpr (std::is_same_v<T, PauseTransition>) u.Pause = v.Pause;
          if constexpr (std::is_same_v<T, UnpauseTransition>) u.Unpause = v.Unpause;
          if constexpr (std::is_same_v<T, StartTransition>) u.Start = v.Start;
          if constexpr (std::is_same_v<T, StopTransition>) u.Stop = v.Stop;
        },
        t);
    idle.IdleTransitions.push_back(u);
  }
}

}  // namespace norvak::corehost::idle::idlemetrics
