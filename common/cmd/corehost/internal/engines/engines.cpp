/*
 * Owns one running engine per container mode and carries out start, stop, restart, mode switch and
 * disk deletion on them. Those operations hold apiMutex_ for their whole length and share doStart
 * and doStop. Begin posts a first start to the process's event loop and then sets up a watcher
 * that reacts to crashes, settings changes and the end of its context; endWatcher stops the
 * engines and reports to the owner. fieldsMutex_ guards the current mode, settings and manager
 * context, and is held only briefly; watcherMutex_ guards the watcher's own state. Shutdown
 * cancels the manager context and waits for the watcher to end.
 */
#include "common/cmd/corehost/internal/engines/engines.h"

#include <filesystem>

#include "base/format.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::engines {
namespace {
const errordef::Helper errs = errordef::NewHelper("engines", {});
logger::ComponentLogger log() { return logger::Component("engines"); }

// A passed deadline counts as a cancellation too: in both cases the caller stopped waiting, which
// says nothing about the engine's health.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// Logs the request text now and the completion text when the operation returns.
class opLog {
 public:
  opLog(std::string request, std::string done) : done_(std::move(done)) { log().Infof("%s", request); }
  // Runs on every return path, so the completion line appears after failures as well. Operations
  // declare their opLog before taking apiMutex_, so the request is logged before waiting for the
  // lock and the completion after releasing it.
  ~opLog() { log().Infof("%s", done_); }

 private:
  std::string done_;
};
}  // namespace

Engines::Engines(Collaborators c, const HypervisorMap& hypervisors)
    : c_(std::move(c)), crashChan_(std::make_shared<engine::CrashChannel>(2)) {
  currentSettings_ = c_.settings->Get();
  currentMode_ = engine::Mode(currentSettings_);
  for (const auto& [mode, hv] : hypervisors) {
    // A mode without a hypervisor gets no engine. engineOf then returns null for it, and doStart
    // turns that into an error.
    if (!hv) continue;
    containerEngines_[mode] = NewRunningEngine(mode, hv, crashChan_, c_.deps, c_.dispatcher);
  }
}

// The order matters: cancel, wait until the watcher has stopped using the engines, drop the posted
// work that captures this, and only then stop the engines a last time.
Engines::~Engines() {
  cancelManager();
  waitForWatcher();
  // The watcher's last callback may still be returning from telling its owner.
  firstStart_.Reset();
  watcher_.Reset();
  for (auto& [mode, e] : containerEngines_) e->Stop();
}

std::shared_ptr<engine::Engine> Engines::engineOf(const engine::ContainerMode& mode) const {
  auto it = containerEngines_.find(mode);
  return it == containerEngines_.end() ? nullptr : it->second;
}

base::Context Engines::managerContext() {
  std::lock_guard l(fieldsMutex_);
  // Operations before Run have no manager context: they run under a context that ends with Shutdown.
  if (!ctx_) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  return *ctx_;
}

// The function is copied under the lock but called outside it, so code woken by the cancellation
// can take fieldsMutex_ itself.
void Engines::cancelManager() {
  base::CancelFunc cancel;
  {
    std::lock_guard l(fieldsMutex_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

engine::ContainerMode Engines::currentMode() {
  std::lock_guard l(fieldsMutex_);
  return currentMode_;
}

Settings Engines::current() {
  std::lock_guard l(fieldsMutex_);
  return currentSettings_;
}

void Engines::setCurrent(const Settings& s) {
  std::lock_guard l(fieldsMutex_);
  currentSettings_ = s;
}

// Blocking form of Begin. The channel has room for the one result, so the callback never waits for
// this thread, and sharing ownership keeps the channel alive until both sides are finished with
// it.
base::Error Engines::Run(const base::Context& ctx) {
  auto ended = std::make_shared<base::Channel<base::Error>>(1);
  Begin(ctx, [ended](base::Error err) { (void)ended->TrySend(std::move(err)); });
  return *ended->Recv();
}

void Engines::Begin(const base::Context& parent, std::function<void(base::Error)> done) {
  auto [ctx, cancel] = base::WithCancel(parent);
  {
    std::lock_guard l(fieldsMutex_);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Held until Begin returns. The posted start may already be running on the loop, but endWatcher
  // needs this lock, so it cannot clear watching_ or take the callback before everything here is
  // set up.
  std::lock_guard running(watcherMutex_);
  watching_ = true;
  watcherDone_ = std::move(done);
  notify_ = c_.settings->Notify();
  setCurrent(c_.settings->Get());
  // The start waits for the VM, and may wait for the user's choice of recovery.
  firstStart_ = base::EventLoop::Process().Post("engines", [this, ctx] {
    base::Error err;
    {
      base::LongWork starting;
      std::lock_guard api(apiMutex_);
      // The settings as they are now: a change since Begin (the user's consent to analytics, which
      // the start writes into the command-line context) is already in the store, and its
      // notification is only a hint to the watcher, which does not exist yet.
      setCurrent(c_.settings->Get());
      err = doStart(ctx, current());
    }
    if (err && ctx.IsDone() && isCancellation(err) && !quit_) err = {};  // stopped during the first start
    if (err) return endWatcher(err);
    // Also reached when the first start was cancelled: the watcher then finds its context done and
    // ends without an error, so that case needs no separate exit.
    std::lock_guard l(watcherMutex_);
    watcher_ = base::ChannelWatch("engines", ctx, {crashChan_.get(), notify_.get()},
                                  [this, ctx] { return watchStep(ctx); });
  });
}

// Handles at most one event per call and asks to be called again. Crashes come first, then
// settings, and the context is looked at last, so events already queued are dealt with before the
// watcher ends.
base::ChannelWatch::Next Engines::watchStep(const base::Context& ctx) {
  if (std::optional<engine::ErrorEvent> ev = crashChan_->TryRecv()) {
    // An empty error or a cancellation is the trace of an engine being stopped on purpose, so no
    // recovery is started for it.
    if (!ev->Error || isCancellation(ev->Error)) return base::ChannelWatch::kAgain;
    log().Infof("received error status from local engine %s: %v", ev->Mode, ev->Error);
    base::Error err;
    {
      base::LongWork recovering;
      err = recover(ctx, ev->Error, current());
    }
    // A stop of the backend while recovery was starting the engine again is no failure; a
    // user who chose to quit still ends the watcher with the cancellation.
    if (err && ctx.IsDone() && isCancellation(err) && !quit_) err = {};
    if (err) {
      endWatcher(err);
      return base::ChannelWatch::kEnd;
    }
    return base::ChannelWatch::kAgain;
  }
  // A change only replaces the remembered settings. The running engine keeps those it was started
  // with until some operation starts it again.
  if (std::optional<Settings> next = notify_->TryRecv()) {
    setCurrent(*next);
    return base::ChannelWatch::kAgain;
  }
  if (!ctx.IsDone()) return base::ChannelWatch::kWait;
  endWatcher({});
  return base::ChannelWatch::kEnd;
}

// Stops every engine, then tells Shutdown and the owner.
void Engines::endWatcher(base::Error err) {
  {
    base::LongWork stopping;
    c_.settings->EndNotify();
    if (!containerEngines_.empty()) log().Infof("stopping all running local engines");
    for (auto& [mode, e] : containerEngines_) {
      log().Infof("stopping local engine %s", mode);
      e->Stop();
    }
    log().Infof("all local engines stopped");
  }
  // The callback is moved out under the lock and called without it, so the owner may call back
  // into this object. watching_ is already false by then, which means Shutdown can return before
  // the callback has finished.
  std::function<void(base::Error)> done;
  {
    std::lock_guard l(watcherMutex_);
    watching_ = false;
    done = std::move(watcherDone_);
  }
  watcherEnded_.notify_all();
  cancelManager();
  if (done) done(errs.Wrap(err, "engines watcher"));
}

void Engines::waitForWatcher() {
  std::unique_lock l(watcherMutex_);
  // The condition is checked before waiting, so this returns at once when no watcher is active.
  watcherEnded_.wait(l, [&] { return !watching_; });
}

// Starts the engine for the mode that settings describe and waits until it is ready. Operations
// call it with apiMutex_ held. A failing step is handed to recover, and only an error from recover
// itself ends the start; otherwise it goes on with the next step.
base::Error Engines::doStart(const base::Context& ctx, Settings settings) {
  engine::ContainerMode mode = engine::Mode(settings);
  log().Infof("starting base engine in mode: %s", mode);
  std::shared_ptr<engine::Engine> e = engineOf(mode);
  // Checked before the mode is recorded, so a mode without an engine leaves the current mode and
  // settings as they were.
  if (!e) return errs.Errorf("no engine found for mode %s", mode);
  {
    std::lock_guard l(fieldsMutex_);
    currentMode_ = mode;
    currentSettings_ = settings;
  }
  if (c_.deps) {
    if (base::Error err = c_.deps->SetNorvakContext(ctx, mode, settings.AnalyticsEnabled)) {
      if (base::Error rerr = recover(ctx, errs.Wrap(err, "ensuring desktop context exists"), settings)) return rerr;
    }
  }
  if (c_.rootless) {
    if (base::Error err = c_.rootless->Configure(ctx)) {
      if (base::Error rerr = recover(ctx, errs.Wrap(err, "reconciling norvak service"), settings)) return rerr;
    }
  }
  // The engine runs under the manager context, while only the wait for readiness uses ctx. A
  // caller that gives up therefore ends its own wait, not the engine.
  e->Run(managerContext(), settings);
  if (base::Error err = e->Ready(ctx)) {
    // A caller that went away is no engine failure: there is nothing to show the user.
    if (ctx.IsDone() && isCancellation(err)) return err;
    return recover(ctx, err, settings);
  }
  return {};
}

void Engines::doStop(const engine::ContainerMode& mode) {
  std::shared_ptr<engine::Engine> e = engineOf(mode);
  if (!e) return;
  if (e->State() == engine::kStopped) {
    log().Infof("doStop: engine %s is already stopped", mode);
    return;
  }
  log().Infof("stopping %s engine", mode);
  e->Stop();
  log().Infof("%s engine stopped", mode);
}

std::string Engines::State() {
  engine::ContainerMode mode = currentMode();
  std::shared_ptr<engine::Engine> e = engineOf(mode);
  // A mode without an engine reads as stopped.
  return e ? e->State() : engine::kStopped;
}

base::Error Engines::Start(const base::Context& ctx) {
  opLog l("engine start requested", "engine start complete");
  std::lock_guard api(apiMutex_);
  setCurrent(c_.settings->Get());
  if (base::Error err = doStart(ctx, current())) return errs.Errorf("starting vm: %w", err);
  return {};
}

base::Error Engines::Stop(const base::Context&) {
  opLog l("engine stop requested", "engine stop complete");
  std::lock_guard api(apiMutex_);
  engine::ContainerMode mode = currentMode();
  doStop(mode);
  return {};
}

base::Error Engines::Restart(const base::Context& ctx) {
  opLog l("engine restart requested", "engine restart complete");
  std::lock_guard api(apiMutex_);
  log().Infof("restarting engine with no callback");
  return restartWithCallback(ctx, nullptr);
}

base::Error Engines::RestartWithCallback(const base::Context& ctx,
                                         const std::function<base::Error(const base::Context&)>& callback) {
  opLog l("engine restart with callback requested", "engine restart with callback complete");
  std::lock_guard api(apiMutex_);
  log().Infof("restarting engine with callback");
  return restartWithCallback(ctx, callback);
}

// Stops the engines of all modes, runs the callback if there is one, then starts the current mode.
// The loop repeats only when recovery answers with a retry: the second pass finds the engines
// already stopped and goes straight to the callback again.
base::Error Engines::restartWithCallback(const base::Context& ctx,
                                         const std::function<base::Error(const base::Context&)>& callback) {
  while (true) {
    for (auto& [mode, e] : containerEngines_) {
      std::string state = e->State();
      if (state != engine::kStopping && state != engine::kStopped) {
        log().Infof("stopping engine %s", mode);
        e->Stop();
      }
    }
    if (callback) {
      log().Infof("running callback before starting the engine");
      if (base::Error err = callback(ctx)) {
        base::Error wrapped = errs.Wrap(err, "running callback");
        ActionOutcome out = recoverAction(ctx, wrapped, c_.settings->Get());
        if (!out.err && out.action == kActionRetry) {
          log().Infof("retrying the restartWithCallback");
          continue;
        }
        // Anything but retry or continue gives up with the callback's own error, even when the
        // recovery failed with a different one, so the caller sees the first cause. The engines
        // stay stopped.
        if (out.err || out.action != kActionContinue) {
          if (!out.err) log().Infof("unhandled recovery action for callback error: %q", out.action);
          return wrapped;
        }
        log().Infof("ignoring error and continue to start the engine");
      }
    }
    log().Infof("retrieve the latest settings before starting the engine");
    // Read again at this point because the callback may have changed the settings while the
    // engines were down.
    Settings s = c_.settings->Get();
    setCurrent(s);
    return doStart(ctx, s);
  }
}

base::Error Engines::SwitchEngine(const base::Context& ctx, const std::string& kind) {
  opLog l(base::Sprintf("engine switch to %s mode requested", kind),
          base::Sprintf("engine switch to %s mode completed", kind));
  std::lock_guard api(apiMutex_);
  // Only the exact word "windows" selects Windows containers; any other kind means the VM modes.
  // With WSL current, "linux" compares false with false below and returns without doing anything.
  bool windows = kind == "windows";
  Settings s = c_.settings->Get();
  if (windows && s.NoWindowsContainers) return errs.New("windows containers have been disabled for this installation");
  engine::ContainerMode mode = currentMode();
  if ((mode == engine::kModeWindows) == windows) {
    log().Infof("engine is already running in the %s mode", kind);
    return {};
  }
  // Changed in the local copy as well as through the updater, because doStart works from s and the
  // updater is optional.
  s.UseWindowsContainers = windows;
  if (c_.updater) c_.updater->Update([windows](Settings* r) { r->UseWindowsContainers = windows; });
  if (base::Error err = doStart(ctx, s)) return errs.Wrapf(err, "switching to %s mode", kind);
  log().Infof("engine mode switched to %s", kind);
  return {};
}

base::Error Engines::CleanupEngine(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers) {
  opLog l("engine cleanup requested", "engine cleanup complete");
  return cleanup(ctx, hyperv, wsl2, windowsContainers);
}

base::Error Engines::cleanup(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers) {
  std::vector<engine::ContainerMode> modes;
  // The service is asked only if a mode that depends on it was requested. With hyperv and wsl2
  // both wanted and the service not running, just the WSL engine is cleaned up.
  bool serviceRunning = (hyperv || windowsContainers) && c_.rootless && c_.rootless->IsServiceRunning(ctx);
  if (hyperv && serviceRunning) modes.push_back(engine::kModeHyperV);
  if (wsl2) modes.push_back(engine::kModeWSL);
  if (windowsContainers && serviceRunning) modes.push_back(engine::kModeWindows);
  Settings s = current();
  std::vector<base::Error> failures;
  for (const auto& mode : modes) {
    log().Infof("cleaning up %s engine", mode);
    std::string folder = mode == engine::kModeWSL ? s.CustomWslDistroDir : s.DataFolder;
    log().Infof("removing data from %q", folder);
    std::shared_ptr<engine::Engine> e = engineOf(mode);
    if (!e) continue;
    // A failure is collected and the loop goes on, so one mode that cannot be cleaned up does not
    // keep the data of the others in place.
    if (base::Error err = e->Cleanup(ctx, false, folder)) failures.push_back(errs.Wrapf(err, "cleaning up %s engine", mode));
  }
  return errs.Join(std::move(failures));
}

base::Error Engines::DeleteDisk(const base::Context& ctx) {
  opLog l("engine disk deletion requested", "engine disk deletion complete");
  std::lock_guard api(apiMutex_);
  engine::ContainerMode mode = currentMode();
  // The engine has to let go of the disk file before it can be removed. If a check below fails,
  // doStart is not reached and the engine stays stopped.
  doStop(mode);
  Settings s = current();
  std::string path = engine::DiskPath(s);
  std::error_code ec;
  // A path that cannot be examined also yields false here, so it is reported as not found too.
  if (!std::filesystem::exists(path, ec)) {
    return errs.Wrapf(base::PathErrno("remove", path, ENOENT), "disk file not found %s, cannot delete file", path);
  }
  // remove returns false without an error code when the file vanished since the check above. That
  // counts as deleted, and only a real error code ends the operation.
  if (!std::filesystem::remove(path, ec) && ec) {
    return errs.Wrapf(base::PathErrno("remove", path, ec.value()), "deleting %s", path);
  }
  if (base::Error err = doStart(ctx, s)) return errs.Wrap(err, "starting VM");
  return {};
}

// Cancelling makes the watcher's next step end it, and endWatcher stops the engines before it
// clears watching_, so they have been told to stop by the time this returns. Without a watcher it
// only cancels the manager context.
void Engines::Shutdown(const base::Context&) {
  log().Infof("shutting down engines");
  cancelManager();
  log().Infof("waiting for engines watcher routine to exit");
  waitForWatcher();
  log().Infof("engines shutdown complete");
}

}  // namespace norvak::corehost::engines
