#include <uuid/uuid.h>

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/loop.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/pkg/errordef/encoding.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::engines {
namespace {

const errordef::Helper errs = errordef::NewHelper("engines", {});
logger::ComponentLogger log() { return logger::Component("engines"); }

std::string newSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// A one-shot signal, renewed per run: a channel that is closed when given.
struct ReadySignal {
  base::Channel<int> ch;
  void Give() { ch.Close(); }
  bool Given() const { return ch.Closed(); }
};

// Held from the start of a run until its task has ended; released by that task, not the starter.
class RunLock {
 public:
  void Lock() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !busy_; });
    busy_ = true;
  }
  void Unlock() {
    {
      std::lock_guard l(m_);
      busy_ = false;
    }
    cv_.notify_all();
  }
  void WaitFree() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !busy_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool busy_ = false;
};

class runningEngine : public engine::Engine, public std::enable_shared_from_this<runningEngine> {
 public:
  runningEngine(engine::ContainerMode mode, std::shared_ptr<engine::Hypervisor> hv,
                std::shared_ptr<engine::CrashChannel> crash, std::shared_ptr<engine::Dependencies> deps,
                std::shared_ptr<engine::EventPublisher> dispatcher)
      : mode_(std::move(mode)),
        hv_(std::move(hv)),
        crash_(std::move(crash)),
        deps_(std::move(deps)),
        dispatcher_(std::move(dispatcher)),
        waiter_(deps_) {}

  ~runningEngine() override {
    Stop();
    if (task_.Joinable()) task_.Join();
    // A stop that has released the run lock may still be returning.
    resetEndWatches();
  }

  base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& folder) override {
    return hv_->Cleanup(ctx, keepDisk, folder);
  }

  base::Error Ready(const base::Context& ctx) override {
    std::shared_ptr<ReadySignal> ready;
    {
      std::lock_guard l(fields_);
      ready = ready_;
    }
    if (!ready) return {};
    (void)ready->ch.Recv(ctx);
    if (!ready->Given()) return ctx.Err();
    std::lock_guard l(fields_);
    return runError_;
  }

  void Run(const base::Context& ctx, const EngineSettings& settings) override {
    if (State() != engine::kStopped) {
      EngineSettings running;
      {
        std::lock_guard l(fields_);
        running = settings_;
      }
      if (engine::DiffRequiresReset(settings, mode_, running)) {
        log().Infof("stopping %s engine to relaunch it with the latest settings", mode_);
        Stop();
      }
    }
    std::string state = State();
    if (state == engine::kStopped) {
      runLock_.Lock();
      if (task_.Joinable()) task_.Join();
      resetEndWatches();
      auto [runCtx, cancel] = base::WithCancel(ctx);
      {
        std::lock_guard l(fields_);
        cancel_ = cancel;
        sessionID_ = newSessionID();
        ready_ = std::make_shared<ReadySignal>();
        runError_ = {};
        settings_ = settings;
      }
      waiter_.SetTimeout(std::chrono::seconds(settings.LifecycleTimeoutSeconds));
      log().Infof("starting engine %v", mode_);
      setState(engine::kStarting, {});
      task_ = base::Task("engine " + mode_, [self = this, runCtx, settings] { self->runTask(runCtx, settings); });
      return;
    }
    if (state == engine::kRunning) {
      log().Infof("engine %s is already running", mode_);
      setState(engine::kRunning, {});
      return;
    }
    log().Infof("engine %s is in a transient state, waiting for it to stabilize", mode_);
  }

  std::string State() const override {
    std::lock_guard l(stateMutex_);
    return state_;
  }

  void Stop() override {
    base::CancelFunc cancel;
    {
      std::lock_guard l(fields_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    runLock_.WaitFree();
  }

 private:
  void resetEndWatches() {
    base::LoopRegistration ctxEnd, machineEnd;
    {
      std::lock_guard l(fields_);
      ctxEnd = std::move(ctxEnd_);
      machineEnd = std::move(machineEnd_);
    }
    // Outside the lock: a stop in its last steps takes it.
  }

  void setState(const std::string& state, const base::Error& err) {
    {
      std::lock_guard l(stateMutex_);
      state_ = state;
    }
    backend::events::Event ev;
    ev.Norvak = state;
    // Clients show the text; the stacks stay in the log.
    if (err) {
      log().Warnf("engine %s: %s", state, errordef::MarshalError(err));
      ev.Error = errordef::MarshalErrorWithoutStacks(err);
    }
    ev.Mode = mode_ == engine::kModeWindows ? "windows" : "linux";
    {
      std::lock_guard l(fields_);
      ev.SessionID = sessionID_;
    }
    ev.Source = "engines";
    if (!dispatcher_) return;
    if (base::Error perr = dispatcher_->PushEvent(ev)) {
      log().Warnf("unable to send %s norvakd state to backend: %v", state, perr);
    }
  }

  // What a run holds from its start to the end of its stop sequence.
  struct runState {
    base::Context machineCtx;
    base::CancelFunc machineCancel;
    // Ends the context the machine was started with: the stop's last word to a machine whose run
    // began only after the hypervisor's Stop (which ends only a run already in progress).
    base::CancelFunc hypervisorCancel = [] {};
    std::mutex resultMutex;
    base::Error machineErr;
    // What still runs of the machine's start (of a machine that blocks, the machine itself).
    base::Task machine;
    std::atomic<bool> stopping{false};
    // The machine's outcome, once it has ended.
    base::Error groupWait() {
      machineCtx.Wait();
      std::lock_guard l(resultMutex);
      return machineErr;
    }
  };

  // Starts the run; once the engine runs, the run's end is waited for by the event loop, where
  // the task waited in a select for the engine's whole life.
  void runTask(const base::Context& runCtx, const EngineSettings& settings) {
    auto st = std::make_shared<runState>();
    bool started = false;
    base::Error err = start(runCtx, settings, *st, started);
    if (!started) return finish(err);
    if (err) return finish(stop(*st, err));
    base::LoopRegistration ctxEnd = base::EventLoop::Process().WhenDone(
        "engine stop", runCtx, [self = this, st] { self->ended(st, false); });
    base::LoopRegistration machineEnd = base::EventLoop::Process().WhenDone(
        "engine stop", st->machineCtx, [self = this, st] { self->ended(st, true); });
    // The next run's start resets them, once it has joined this task.
    std::lock_guard l(fields_);
    ctxEnd_ = std::move(ctxEnd);
    machineEnd_ = std::move(machineEnd);
  }

  // The first end of a running engine: its context's or its machine's.
  void ended(std::shared_ptr<runState> st, bool machine) {
    if (st->stopping.exchange(true)) return;
    // The stop waits for the engine's graceful shutdown and the machine's end.
    base::LongWork slow;
    base::Error result;
    if (!machine) {
      log().Infof("context was cancelled, preparing to stop engine");
    } else {
      log().Infof("engine stopped unexpectedly");
      result = st->groupWait();
    }
    finish(stop(*st, result));
  }

  // The run's end: its outcome told, and the run lock released last.
  void finish(base::Error runErr) {
    base::Error err = errs.Wrap(runErr, "running engine");
    if (isCancellation(err)) err = {};
    std::shared_ptr<ReadySignal> ready;
    base::CancelFunc cancel;
    {
      std::lock_guard l(fields_);
      runError_ = err;
      ready = ready_;
      cancel = cancel_;
    }
    setState(engine::kStopped, err);
    log().Infof("engine %v stopped (%v)", mode_, err);
    if (ready->Given()) {
      if (err) crash_->Send(engine::ErrorEvent{mode_, err}).IgnoreError();
    } else {
      ready->Give();
    }
    if (cancel) cancel();
    hv_->ResetState();
    runLock_.Unlock();
  }

  // Brings the machine up and waits for the engine's API; started tells whether the machine was
  // started, and so needs the stop sequence.
  base::Error start(const base::Context& ctx, const EngineSettings& settings, runState& st, bool& started) {
    if (base::Error err = deps_->Reset(mode_)) return errs.Wrap(err, "resetting socket forwarder");
    deps_->CloseAllConnections(mode_);
    // The machine must outlive a cancelled caller: it ends through the stop sequence.
    std::tie(st.machineCtx, st.machineCancel) = base::WithCancel(base::Context::Background());
    base::Context hypervisorCtx;
    base::CancelFunc hypervisorCancel;
    std::tie(hypervisorCtx, hypervisorCancel) = base::WithCancel(base::Context::Background());
    st.hypervisorCancel = hypervisorCancel;
    // The machine's end is a callback: nothing holds a thread while the engine runs. After the
    // cancel, which ends the stop's wait, the run's state may be gone.
    log().Infof("running engine %s", mode_);
    st.machine = hv_->Start("hypervisor " + mode_, hypervisorCtx, settings,
                            [&st, cancel = st.machineCancel, hypervisorCancel, mode = mode_](base::Error err) {
                              if (err && !isCancellation(err)) err = errs.Wrapf(err, "engine %s failed to run", mode);
                              else err = {};
                              {
                                std::lock_guard l(st.resultMutex);
                                st.machineErr = err;
                              }
                              hypervisorCancel();
                              cancel();
                            });
    started = true;

    log().Infof("waiting for %s VM to start", mode_);
    base::Error result = errs.Wrap(hv_->WaitForReady(ctx), "waiting for the VM setup to be ready");
    if (!result) {
      log().Infof("VM is ready");
      result = errs.Wrap(waiter_.WaitReady(ctx, st.machineCtx, mode_, [&st] { return st.groupWait(); }),
                         "waiting for the Norvak API");
    }
    if (result) return result;
    setState(engine::kRunning, {});
    deps_->StartForwardingDials(mode_);
    log().Infof("engine %v is running", mode_);
    std::shared_ptr<ReadySignal> ready;
    {
      std::lock_guard l(fields_);
      ready = ready_;
    }
    ready->Give();
    return {};
  }

  base::Error stop(runState& st, base::Error result) {
    log().Infof("stopping engine");
    setState(engine::kStopping, {});
    auto [shutdownCtx, shutdownCancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    if (base::Error err = deps_->GracefulShutdown(shutdownCtx, mode_)) {
      log().Warnf("graceful shutdown of %s: %v", mode_, err);
    }
    log().Infof("stopping hypervisor process");
    hv_->Stop();
    st.hypervisorCancel();
    log().Infof("waiting for every task of the %s engine to end", mode_);
    base::Error groupErr = st.groupWait();
    st.machine.Join();
    shutdownCancel();
    if (!result) result = groupErr;
    if (result && !isCancellation(result)) log().Errorf("engine was terminated with result: %v", result);
    return result;
  }

  const engine::ContainerMode mode_;
  std::shared_ptr<engine::Hypervisor> hv_;
  std::shared_ptr<engine::CrashChannel> crash_;
  std::shared_ptr<engine::Dependencies> deps_;
  std::shared_ptr<engine::EventPublisher> dispatcher_;
  ApiWaiter waiter_;

  mutable std::mutex stateMutex_;
  std::string state_ = engine::kStopped;
  std::mutex fields_;
  std::string sessionID_;
  EngineSettings settings_;
  base::CancelFunc cancel_;
  std::shared_ptr<ReadySignal> ready_;
  base::Error runError_;
  RunLock runLock_;
  base::Task task_;
  // The waits for a running engine's end (under fields_); reset before the next run's.
  base::LoopRegistration ctxEnd_, machineEnd_;
};

}  // namespace

std::shared_ptr<engine::Engine> NewRunningEngine(engine::ContainerMode mode, std::shared_ptr<engine::Hypervisor> hv,
                                                 std::shared_ptr<engine::CrashChannel> crashChan,
                                                 std::shared_ptr<engine::Dependencies> deps,
                                                 std::shared_ptr<engine::EventPublisher> dispatcher) {
  return std::make_shared<runningEngine>(std::move(mode), std::move(hv), std::move(crashChan), std::move(deps),
                                         std::move(dispatcher));
}

}  // namespace norvak::corehost::engines
