/*
 * Decides when the VM is idle, reduces it by pausing or stopping it, and brings it back when
 * activity returns. Activity and settings changes nudge check_, which compares GetStatus with
 * idle_ and starts or drops a timer; the timer, or a return to busy, nudges reducedCheck_, which
 * carries out the change. Around each change the API cache and the event-stream proxy are switched
 * over, so that clients are answered meanwhile. m_ guards the short-lived state, while reduceM_ is
 * held across whole VM actions and is taken before m_. Engine commands pass through here too, and
 * those that start, stop or restart the engine first reset the reduced state.
 */
#include "common/cmd/corehost/internal/idle/monitor.h"

#include "base/format.h"
#include "base/json_any.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/sync.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::idle {
namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("idle"));
  return *log;
}

const errordef::Helper& errs() {
  static base::NoDestructor<errordef::Helper> h(errordef::NewHelper("idle", {}));
  return *h;
}

// Bounds one whole reduce or increase, since all its steps share one context. Engine actions asked
// for from outside run under their caller's context instead.
constexpr base::Duration kActionLimit = std::chrono::seconds(60);

std::string fmtDuration(base::Duration d) { return base::FormatDuration(d); }

// The dispatcher and the heartbeat outlive the monitor (the heartbeat is the process's): they
// hold it weakly, or the monitor, the engines and all they hold would never be released.
class weakListener : public events::EventListener {
 public:
  // New subscribes two of these, one with metrics set for the idle times and one without it for
  // the monitor itself.
  weakListener(const std::shared_ptr<Monitor>& m, bool metrics) : m_(m), metrics_(metrics) {}
  base::Error HandleEvent(events::Event event) override {
    // The locked pointer keeps the monitor alive for the length of the call; once the monitor is
    // gone, events are dropped without an error.
    auto m = m_.lock();
    if (!m) return {};
    return metrics_ ? m->metrics().HandleEvent(std::move(event)) : m->HandleEvent(std::move(event));
  }

 private:
  std::weak_ptr<Monitor> m_;
  bool metrics_;
};

class weakHeartbeat : public analytics::heartbeat::Collector, public analytics::heartbeat::Preparer {
 public:
  explicit weakHeartbeat(const std::shared_ptr<Monitor>& m) : m_(m) {}
  void CollectHeartbeatData(const base::Context& ctx, analytics::heartbeat::DailyHeartbeat& hb) override {
    if (auto m = m_.lock()) m->metrics().CollectHeartbeatData(ctx, hb);
  }
  void BeforeHeartbeat(const base::Context& ctx) override {
    if (auto m = m_.lock()) m->BeforeHeartbeat(ctx);
  }
  void AfterHeartbeat(const base::Context& ctx) override {
    if (auto m = m_.lock()) m->AfterHeartbeat(ctx);
  }

 private:
  std::weak_ptr<Monitor> m_;
};

}  // namespace

// Runs f_ for a nudge on ch_ as long as ctx lasts. The callback holds this, so the returned watch
// must be dropped before the check is destroyed.
base::ChannelWatch check::follow(const base::Context& ctx) {
  return base::Follow<bool>("idle check", ch_, ctx, [this, ctx](std::optional<bool> nudged) {
    if (!nudged || ctx.IsDone()) return;
    base::LongWork waits;  // a pause or a resume of the VM may take long
    f_(ctx);
  });
}

// The checks and both resources hold this as a plain pointer. Subscribing is left to New, because
// the listeners need a weak pointer and none exists before construction is over.
Monitor::Monitor(Dependencies deps)
    : deps_(std::move(deps)),
      check_([this](const base::Context& ctx) { checkIfIdle(ctx); }),
      reducedCheck_([this](const base::Context& ctx) { checkIfReduced(ctx); }),
      idleMetrics_(deps_.cpuTimes),
      eventsProxy_(std::make_shared<eventsProxy>()) {
  balloon_ = ipc::NewClient("idle", deps_.balloonPipe, "balloon");
  eventsProxy_->setNorvakActive(true);
  containers_ = std::make_unique<resource>(this);
  services_ = std::make_unique<resource>(this);
}

// Moves the timers out under m_ and lets them go after it is released: a timer callback takes m_,
// so dropping its registration with the lock held could leave each waiting for the other.
Monitor::~Monitor() {
  base::LoopRegistration timer;
  std::map<std::string, timedActivity> activities;
  {
    std::lock_guard l(m_);
    timer = std::move(idleTimer_);
    activities = std::move(timedActivities_);
  }
}

// Gives the living monitor if there is one, and then ignores deps; otherwise it makes one and
// hooks it up. The lock covers the whole of it, so two callers at once cannot subscribe two
// monitors.
std::shared_ptr<Monitor> Monitor::New(Dependencies deps) {
  // Held weakly: the assembly owns the monitor, and with it the engines and what they hold,
  // which must go at exit as they would without it.
  static base::NoDestructor<std::mutex> mu;
  static base::NoDestructor<std::weak_ptr<Monitor>> instance;
  std::lock_guard l(*mu);
  if (auto first = instance->lock()) return first;
  auto m = std::make_shared<Monitor>(std::move(deps));
  m->deps_.dispatcher->Subscribe(std::make_shared<weakListener>(m, false));
  m->deps_.dispatcher->Subscribe(std::make_shared<weakListener>(m, true));
  if (m->deps_.heartbeat) {
    m->deps_.heartbeat->RegisterCollector("idle", std::make_shared<weakHeartbeat>(m));
    m->deps_.heartbeat->RegisterPreparer("idle", std::make_shared<weakHeartbeat>(m));
  }
  *instance = m;
  return m;
}

base::Error Monitor::Initialize() {
  Log().Info("initializing idle monitor");
  if (!deps_.engineHost.empty()) {
    // The client is thrown away; building it only shows early whether the host can be used.
    if (auto cli = engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithHost(deps_.engineHost)}); !cli.ok())
      return cli.error();
  }
  return {};
}

// Blocking form of Start. The channel has room for one value, so the finishing callback never
// waits for this reader.
base::Error Monitor::Run(const base::Context& ctx) {
  auto over = std::make_shared<base::Channel<base::Error>>(1);
  Start(ctx, [over](base::Error err) { (void)over->TrySend(std::move(err)); });
  return over->Recv().value_or(base::Error());
}

// Returns once the checks are being followed; finish is called with the outcome when ctx ends or
// the engine cannot be followed.
void Monitor::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  pushEvent("running");
  Log().Info("starting idle monitor");
  struct Checks {
    base::ChannelWatch checks, reducedChecks;
    base::LoopRegistration done;
  };
  auto [checksCtx, stopChecks] = base::WithCancel(ctx);
  auto held = std::make_shared<Checks>();
  held->checks = check_.follow(checksCtx);
  held->reducedChecks = reducedCheck_.follow(checksCtx);
  deps_.settings->OnChanges([this](const idleSettings&, const idleSettings&) { check_.again(); });
  // The order matters: cancelling first makes check runs that have yet to begin return early, then
  // the watches go, then the settings callback that would nudge them, and only then is finish
  // told.
  auto end = [this, held, stopChecks, finish](base::Error err) {
    stopChecks();
    held->checks.Reset();
    held->reducedChecks.Reset();
    deps_.settings->OnChanges(nullptr);
    finish(std::move(err));
  };
  // The engine's events are followed from the loop; a failure to follow them ends the checks.
  if (!deps_.engineHost.empty()) {
    if (base::Error err = followEngine(ctx, [end] { end({}); })) end(std::move(err));
    return;
  }
  held->done = base::EventLoop::Process().WhenDone("idle monitor", ctx, [held, end] {
    // The registration's callback holds held, and held owns the registration. Moving it out breaks
    // that ring and keeps the registration until the callback returns.
    base::LoopRegistration self = std::move(held->done);
    end({});
  });
}

// Takes m_ itself, so it must not be called with m_ held. The status is put together from several
// reads and is no single snapshot: the counts and settings are read before the lock.
handlers::idle::Status Monitor::GetStatus(const base::Context&) {
  auto containers = containers_->Count();
  auto services = services_->Count();
  handlers::idle::Status st;
  // Read before m_ is taken: whoever changes the settings may be counting activity meanwhile,
  // which takes m_ while the settings are held.
  idleSettings s = deps_.settings->Get();
  std::lock_guard l(m_);
  st.ApisInFlight.insert(apisInFlight_.begin(), apisInFlight_.end());
  base::Time now = base::Now();
  // Time left in nanoseconds. An entry keeps the VM busy as long as it is in the map, even when
  // its time left has reached zero or less.
  for (const auto& [name, a] : timedActivities_) st.TimedActivities[name] = (a.runsUntil - now).count();
  st.Booted = booted_;
  // Idle can be false with no BusyReason: before the engine has booted, with Windows containers or
  // with Kubernetes enabled, none of which is listed below.
  st.Idle = st.Booted && !s.UseWindowsContainers && !s.KubernetesEnabled && containers == 0 && services == 0 &&
            st.ApisInFlight.empty() && st.TimedActivities.empty();
  if (containers) st.BusyReason.push_back(base::Sprintf("%d container(s)", containers));
  if (services) st.BusyReason.push_back(base::Sprintf("%d service(s)", services));
  if (!st.ApisInFlight.empty()) {
    std::vector<std::string> calls;
    for (const auto& [key, n] : st.ApisInFlight) calls.push_back(base::Sprintf("%d calls to %s", n, key));
    st.BusyReason.push_back(base::Join(calls, ", "));
  }
  if (!st.TimedActivities.empty()) {
    std::map<std::string, base::Duration> left;
    for (const auto& [name, ns] : st.TimedActivities) left[name] = base::Duration(ns);
    // Gives map[name:duration name:duration], in order of name because the map is sorted.
    std::string text = "map[";
    bool first = true;
    for (const auto& [name, d] : left) {
      text += (first ? "" : " ") + name + ":" + fmtDuration(d);
      first = false;
    }
    st.BusyReason.push_back("timed activities: " + text + "]");
  }
  st.Containers = static_cast<int64_t>(containers);
  st.Services = static_cast<int64_t>(services);
  st.KubernetesEnabled = s.KubernetesEnabled;
  st.WindowsContainers = s.UseWindowsContainers;
  st.Reduced = reduced_;
  st.VmPaused = paused_;
  st.VmRunning = running_;
  st.VmStopped = stopped_;
  return st;
}

base::Result<handlers::idle::Metrics> Monitor::GetMetrics() {
  // TimesComputing does not lock by itself, so the record's lock is taken here.
  std::lock_guard l(idleMetrics_.Lock());
  auto [cpu, running] = idleMetrics_.TimesComputing();
  return handlers::idle::Metrics{idlemetrics::Seconds(cpu), idlemetrics::Seconds(running)};
}

// GetStatus calls nothing idle until booted_ is set, so the engine's "running" also asks for a
// first check. With Windows containers in use the event is passed over.
base::Error Monitor::HandleEvent(events::Event event) {
  if (event.Norvak == "running" && !deps_.settings->Get().UseWindowsContainers) {
    booted_ = true;
    check_.again();
  }
  return {};
}

// Announces "running" without touching running_, unlike pushEvent.
void Monitor::PushRunningEvent() {
  events::Event ev;
  ev.Idle = "running";
  if (auto err = deps_.dispatcher->PushEvent(std::move(ev)))
    Log().Warnf("unable to send %s idle state to backend: %v", "running", err);
}

// running_ changes even if the event cannot be sent; a failed send is only logged. "paused" and
// "shutdown" both make it false.
void Monitor::pushEvent(const std::string& state) {
  running_ = state == "running";
  events::Event ev;
  ev.Idle = state;
  if (auto err = deps_.dispatcher->PushEvent(std::move(ev)))
    Log().Warnf("unable to send %s idle state to backend: %v", state, err);
}

// Moves idle_ between busy and idle and looks after the timer; it never touches the VM itself.
void Monitor::checkIfIdle(const base::Context& ctx) {
  if (ctx.IsDone()) {
    Log().Info("context cancelled, not monitoring for idle");
    return;
  }
  handlers::idle::Status st = GetStatus(ctx);
  Log().Debugf(
      "system has %d containers, %d services, %d API calls in flight, %d timed activities, is%s using windows "
      "containers and kubernetes is %s; VM is %s",
      st.Containers, st.Services, st.ApisInFlight.size(), st.TimedActivities.size(),
      st.WindowsContainers ? " " : " not", st.KubernetesEnabled ? "enabled" : "disabled",
      st.VmPaused ? "paused" : (st.VmStopped ? "stopped" : "running"));
  idleSettings s = deps_.settings->Get();
  base::LoopRegistration dropped;  // stopped once m_ is released: its callback takes m_
  bool nudgeReduce = false;
  {
    std::lock_guard l(m_);
    // With the saver off, a busy system does not enter idle. One that is already idle still goes
    // through the branches below, so it can become busy again.
    if (!idle_ && !s.UseResourceSaver) {
    } else if (st.Idle && idle_) {
    } else if (st.Idle) {
      idle_ = true;
      Log().Info("busy -> idle");
      if (!idleTimer_) {
        base::Duration t = std::chrono::seconds(s.AutoPauseTimeoutSeconds);
        // A timeout of zero or less marks the system idle but starts no timer, so nothing here
        // goes on to reduce the VM.
        if (t > base::Duration::zero()) {
          idleSince_ = base::Now();
          // The timer carries the generation it was started with. Started as 5, it finds 6 once
          // the system has turned busy, and timerExpired then does nothing even if it was already
          // waiting for m_.
          uint64_t gen = ++idleTimerGeneration_;
          idleTimer_ = base::EventLoop::Process().After("idle auto-pause timer", t,
                                                        [this, gen, t] { timerExpired(gen, t); });
          Log().Infof("timer started (%v)", fmtDuration(t));
        } else {
          Log().Info("timer is off; no action will take place.");
        }
      }
    } else if (idle_) {
      Log().Infof("idle -> busy (was idle for %s; reason: %v)", fmtDuration(base::Now() - idleSince_),
                  "[" + base::Join(st.BusyReason, " ") + "]");
      busySince_ = base::Now();
      idle_ = false;
      dropped = std::move(idleTimer_);
      ++idleTimerGeneration_;
      nudgeReduce = true;
    } else if (!st.BusyReason.empty()) {
      Log().Debugf("busy (reason: %v)", "[" + base::Join(st.BusyReason, " ") + "]");
    }
  }
  // Nudged on every return to busy; if the VM was not reduced, checkIfReduced finds nothing to
  // change and returns.
  if (nudgeReduce) reducedCheck_.again();
}

void Monitor::timerExpired(uint64_t generation, base::Duration t) {
  base::LoopRegistration self;  // a callback may drop its own registration
  {
    std::lock_guard l(m_);
    // Compared under m_, where the generation is also raised, so an expiry and a return to busy
    // cannot both win.
    if (generation != idleTimerGeneration_) return;
    self = std::move(idleTimer_);
  }
  Log().Infof("timer expired (%v)", fmtDuration(t));
  reducedCheck_.again();
}

void Monitor::fyi(const base::Error& err) {
  if (deps_.fyi) deps_.fyi(err);
}

// Brings the VM in line with idle_. reduceM_ stays held through the action, so an engine command
// cannot run in between; m_ is held only for the reads, so GetStatus is not blocked while the VM
// stops or starts.
void Monitor::checkIfReduced(const base::Context& ctx) {
  std::lock_guard action(reduceM_);
  if (ctx.IsDone()) {
    Log().Info("context cancelled, not reducing/increasing");
    return;
  }
  idleSettings s = deps_.settings->Get();
  bool reduce;
  base::Time idleSince, busySince;
  {
    std::lock_guard l(m_);
    idleSince = idleSince_;
    busySince = busySince_;
    // Worked out anew rather than trusting the nudge: with a timeout of 300 s, 301 s of idling
    // gives true, while a system that has turned busy meanwhile gives false.
    reduce = idle_ && base::Now() - idleSince_ > std::chrono::seconds(s.AutoPauseTimeoutSeconds);
  }
  if (reduce == reduced_) return;
  auto [actx, cancel] = base::WithTimeout(ctx, kActionLimit);
  // Waking does not ask for UseResourceSaver, so a VM reduced before the setting was turned off
  // still comes back. A failure leaves reduced_ as it was, and a later check tries again.
  if (reduced_) {
    Log().Infof("system busy for %s -> increasing", fmtDuration(base::Now() - busySince));
    if (auto err = increaseVMResources(actx)) {
      Log().Errorf("%v", err);
      fyi(base::Errorf("idle increasing: %w", err));
    }
  } else if (s.UseResourceSaver) {
    Log().Infof("system idle for %s -> reducing", fmtDuration(base::Now() - idleSince));
    if (auto err = reduceVMResources(actx)) {
      Log().Errorf("%v", err);
      fyi(base::Errorf("idle reducing: %w", err));
    }
  }
  cancel();
}

// Off when no feature query was supplied.
bool Monitor::balloonEnabled() {
  return deps_.featureQuery && deps_.featureQuery->IsEnabled(base::Context::Background(), features::FeatureName("IdleBalloon"));
}

// Pauses the VM with the WSL engine and stops it otherwise. The event goes out before the action,
// so a failure has to announce "running" again. reduced_ is set only on success.
base::Error Monitor::reduceVMResources(const base::Context& ctx) {
  idleMetrics_.OnReduceResources();
  base::Error err;
  if (deps_.settings->Get().WslEngineEnabled) {
    // Keeps the target that was in force before, for increaseVMResources to put back; 0 means it
    // could not be read.
    if (balloonEnabled()) previous_ = setVMBalloon(ctx, kBalloonTarget);
    pushEvent("paused");
    err = pauseVM(ctx);
  } else {
    pushEvent("shutdown");
    err = stopVM(ctx);
  }
  if (err) {
    pushEvent("running");
    return err;
  }
  reduced_ = true;
  return {};
}

// Undoes whichever form of reduction is in force. An error returns before "running" is announced
// and leaves reduced_ set.
base::Error Monitor::increaseVMResources(const base::Context& ctx) {
  idleMetrics_.OnIncreaseResources();
  bool acted = false;
  if (stopped_) {
    if (auto err = startVM(ctx)) return err;
    acted = true;
  } else {
    acted = balloonEnabled();
    // 0 is no target to return to: setVMBalloon gives it when the query failed.
    if (acted && previous_ != 0) setVMBalloon(ctx, previous_);
    if (paused_) {
      if (auto err = unpauseVM(ctx)) return err;
      acted = true;
    }
  }
  pushEvent("running");
  if (acted) {
    reduced_ = false;
  } else {
    Log().Info("increasing: no action taken (features disabled)");
  }
  return {};
}

// The cache is filled while the engine can still answer, then the event streams are held, then the
// VM is paused. If pausing fails, both are switched back; if filling fails, nothing has been
// changed yet.
base::Error Monitor::pauseVM(const base::Context& ctx) {
  if (paused_) return {};
  if (auto err = deps_.cache->Populate(ctx)) return errs().Wrap(err, "populating cache");
  eventsProxy_->setNorvakActive(false);
  base::Time start = base::Now();
  if (auto err = deps_.pauseHandler->DoIdlePause(ctx)) {
    deps_.cache->Invalidate();
    eventsProxy_->setNorvakActive(true);
    return errs().Wrap(err, "pausing VM");
  }
  idleMetrics_.OnPause(base::Now() - start);
  Log().Info("VM processes paused");
  paused_ = true;
  return {};
}

// The reverse order of pauseVM: the engine must run before the cache is dropped and streams are
// forwarded. On failure both stay as they are and paused_ stays set, so clients are still served
// from the reduced state.
base::Error Monitor::unpauseVM(const base::Context& ctx) {
  if (!paused_) return {};
  base::Time start = base::Now();
  if (auto err = deps_.pauseHandler->Unpause(ctx)) return errs().Wrap(err, "unpausing VM");
  deps_.cache->Invalidate();
  eventsProxy_->setNorvakActive(true);
  idleMetrics_.OnUnpause(base::Now() - start);
  Log().Info("VM processes unpaused");
  paused_ = false;
  return {};
}

// Same preparation and rollback as pauseVM. It calls the engines directly, because Monitor::Stop
// would take reduceM_, which checkIfReduced already holds, and reset the state. No time is
// reported here: the metrics follow the engine's own state events.
base::Error Monitor::stopVM(const base::Context& ctx) {
  if (stopped_) return {};
  if (auto err = deps_.cache->Populate(ctx)) return errs().Wrap(err, "populating cache");
  eventsProxy_->setNorvakActive(false);
  Log().Info("stopping VM");
  if (auto err = deps_.engines->Stop(ctx)) {
    deps_.cache->Invalidate();
    eventsProxy_->setNorvakActive(true);
    return errs().Wrap(err, "stopping VM");
  }
  Log().Info("VM stopped");
  deps_.pauseHandler->SetIdleShutdown(true);
  stopped_ = true;
  return {};
}

// The pause handler's idle-shutdown mark, the cache and the streams change only after the engine
// has started; an error leaves stopped_ set for another try.
base::Error Monitor::startVM(const base::Context& ctx) {
  if (!stopped_) return {};
  Log().Info("starting VM");
  if (auto err = deps_.engines->Start(ctx)) return errs().Wrap(err, "starting VM");
  Log().Info("VM started");
  deps_.pauseHandler->SetIdleShutdown(false);
  deps_.cache->Invalidate();
  eventsProxy_->setNorvakActive(true);
  stopped_ = false;
  return {};
}

// Returns the target that was in force before the call, even if setting the new one fails. If the
// old one cannot be read, it returns 0 and sets nothing, since there would be no way back.
int64_t Monitor::setVMBalloon(const base::Context& ctx, int64_t target) {
  BalloonTarget current;
  if (auto err = balloon_->GETWithContext(ctx, "/memory", &current)) {
    Log().Warnf("failed to query current VM memory target: %s", err);
    return 0;
  }
  if (auto err = balloon_->POSTWithContext(ctx, "/memory", ipc::Payload(BalloonTarget{target}))) {
    Log().Warnf("failed to balloon VM memory: %s", err);
  } else {
    Log().Infof("VM memory ballooning applied (target = %d bytes)", target);
  }
  return current.Bytes;
}

// The caller holds m_ and drops the returned timer after releasing it, because the timer's
// callback takes m_. Raising the generation disarms a callback that is already under way.
base::LoopRegistration Monitor::resetStateUnsafe() {
  reduced_ = false;
  paused_ = false;
  stopped_ = false;
  busySince_ = base::Now();
  idle_ = false;
  ++idleTimerGeneration_;
  return std::move(idleTimer_);
}

// Forgets the reduced state and then runs the action. reduceM_ is held until the action returns,
// so no check can pause or stop the VM during it; the action must therefore not take that lock
// again.
base::Error Monitor::resetStateWithEngineAction(const base::Context& ctx, const std::function<base::Error()>& action) {
  std::lock_guard action_lock(reduceM_);
  base::LoopRegistration dropped;
  bool wasPaused = false;
  {
    std::lock_guard l(m_);
    wasPaused = paused_;
    dropped = resetStateUnsafe();
  }
  dropped.Reset();
  // The pause froze the VM's cgroups, the engine's among them: the action and whatever follows
  // it need them running, and the state just reset no longer knows to thaw them.
  if (wasPaused) {
    // A failed thaw is only logged, and the action is still tried.
    if (auto err = deps_.pauseHandler->Unpause(ctx)) Log().Warnf("unpausing the VM before an engine action: %v", err);
  }
  // Whatever the action leaves, the snapshot of the reduced VM no longer holds and held event
  // streams must follow the engine again.
  deps_.cache->Invalidate();
  eventsProxy_->setNorvakActive(true);
  pushEvent("running");
  return action();
}

// Forwarded without a reset, as are DeleteDisk, State and SwitchEngine: they neither take reduceM_
// nor change the monitor's record of the VM.
base::Error Monitor::CleanupEngine(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers) {
  return deps_.engines->CleanupEngine(ctx, hyperv, wsl2, windowsContainers);
}
base::Error Monitor::DeleteDisk(const base::Context& ctx) { return deps_.engines->DeleteDisk(ctx); }
base::Error Monitor::Restart(const base::Context& ctx) {
  // Capturing by reference is fine here: the action runs before resetStateWithEngineAction
  // returns.
  return resetStateWithEngineAction(ctx, [&] { return deps_.engines->Restart(ctx); });
}
base::Error Monitor::RestartWithCallback(const base::Context& ctx,
                                         const std::function<base::Error(const base::Context&)>& callback) {
  return resetStateWithEngineAction(ctx, [&] { return deps_.engines->RestartWithCallback(ctx, callback); });
}
// Starts the engine; the overload with a finish callback starts the monitoring instead.
base::Error Monitor::Start(const base::Context& ctx) {
  return resetStateWithEngineAction(ctx, [&] { return deps_.engines->Start(ctx); });
}
std::string Monitor::State() { return deps_.engines->State(); }
base::Error Monitor::Stop(const base::Context& ctx) {
  return resetStateWithEngineAction(ctx, [&] { return deps_.engines->Stop(ctx); });
}
base::Error Monitor::SwitchEngine(const base::Context& ctx, const std::string& kind) {
  return deps_.engines->SwitchEngine(ctx, kind);
}

}  // namespace norvak::corehost::idle

namespace norvak::corehost::idle {

// Gives the same engine handler to the cache and to the event proxy, and returns a middleware that
// calls next only for requests neither has answered. The middleware holds this, so the monitor
// must outlive it.
proxy::Middleware Monitor::InitCache(proxy::Handler engine) {
  {
    std::lock_guard l(m_);
    Log().Info("initializing Norvak API cache");
    deps_.cache->SetNorvak(engine);
    eventsProxy_->setNorvakHandler(engine);
  }
  return [this](proxy::Handler next) -> proxy::Handler {
    return [this, next = std::move(next)](proxy::ResponseWriter& w, proxy::Request& r) {
      if (!answered(w, r)) next(w, r);
    };
  };
}

// True means the response has been written and the caller must not pass the request on. Event
// streams are tried first; one that the proxy declines, as in pause mode, still goes through the
// cache lookup.
bool Monitor::answered(proxy::ResponseWriter& w, proxy::Request& r) {
  bool pauseMode = deps_.settings->Get().WslEngineEnabled;
  if (isEventStream(r.Method, r.Path) && eventsProxy_->handleReq(w, r, pauseMode)) return true;
  if (deps_.cache->Lookup(w, r)) return true;
  Log().Debugf("cache miss == %s %s\n", r.Method, r.RawQuery.empty() ? r.Path : r.Path + "?" + r.RawQuery);
  return false;
}

Monitor::Hook Monitor::InitCacheForVolumeContents(const std::string& vmPath, ipc::DialFunc dial) {
  std::lock_guard l(m_);
  Log().Infof("initializing cache for %s", vmPath);
  // The part after the last slash: "/run/a.sock" gives "a.sock". Without a slash rfind returns
  // npos, and npos + 1 wraps to 0, which keeps the whole path.
  const std::string name = vmPath.substr(vmPath.rfind('/') + 1);
  std::shared_ptr<ipc::Client> client = ipc::NewClient("IdleCache", vmPath, name)->WithDial(std::move(dial));
  // The cache's function shares ownership of the client, which lives as long as the function does.
  // The answer is parsed and written out again as JSON, so its bytes may differ from those the
  // service sent.
  deps_.cache->SetVolumeContents(
      [client, name](const base::Context& ctx, const std::string& path) -> base::Result<apicache::cachedResponse> {
        base::json::Any value;
        if (auto err = client->GETWithContext(ctx, path, &value)) {
          return base::Errorf("calling %s %s: %w", name, path, err);
        }
        apicache::cachedResponse out;
        if (auto body = base::json::Marshal(value); body.ok()) {
          out.body = std::move(*body);
        } else {
          // A value that cannot be written out is logged and gives a response without a body
          // rather than an error; a failed call, by contrast, is returned as one.
          Log().WithError(body.error()).Warn("marshalling failed");
        }
        return out;
      });
  // The hook reports whether it answered and, unlike InitCache's middleware, leaves calling the
  // next handler to its user.
  return [this](proxy::ResponseWriter& w, proxy::Request& r) { return answered(w, r); };
}

}  // namespace norvak::corehost::idle
