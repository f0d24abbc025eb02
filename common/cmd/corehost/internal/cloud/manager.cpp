/*
 * Runs two plug-in daemons according to their feature flags and tracks which command-line context
 * is active. Manager::Start makes one regulator per daemon; it queues flag changes from the event
 * loop and handles them in order, calling startDaemon for on and the kept StopFunc for off. That
 * StopFunc leads to a runningDaemon, which goes through stop command, exit wait and, if needed, a
 * kill as a chain of callbacks. Once the context ends, both regulators stop their daemons and the
 * last one to finish calls the manager's finish. The environment name is kept here too, behind its
 * own mutex.
 */
#include "common/cmd/corehost/internal/cloud/manager.h"

#include "platform/env.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <filesystem>
#include <mutex>

#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/sync.h"
#include "cli/command/cli.h"
#include "cli/plugins/manager/manager.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/pkg/logger/logger.h"

extern char** environ;

namespace norvak::corehost::cloud {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("cloud");
  return l;
}

// Copies this process's environment and adds one "NAME=value" entry at the end; an inherited entry
// of the same name is not removed.
std::vector<std::string> environmentWith(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(entry);
  return env;
}

// A started daemon and its stop, carried out as registrations on the event loop: the plug-in's
// "daemon stop" and the daemon itself are waited for as child waits, the limits are timers, so a
// stop holds no thread while it waits.
class runningDaemon : public std::enable_shared_from_this<runningDaemon> {
 public:
  // pid is a reference to the daemonManager's own field, so that manager must outlive this object
  // and its pending callbacks.
  runningDaemon(std::shared_ptr<base::Command> cmd, std::string path, std::string feature, StopLimits limits,
                std::atomic<pid_t>& pid)
      : cmd_(std::move(cmd)), path_(std::move(path)), feature_(std::move(feature)), limits_(limits), pid_(pid) {}

  // The first call starts the stop, later ones just join waiting_, and a call after the end runs
  // its callback at once, outside the lock.
  void stop(std::function<void()> ended) {
    {
      std::lock_guard l(mu_);
      if (!ended_) {
        waiting_.push_back(std::move(ended));
        if (stopping_) return;
        stopping_ = true;
        // A moved-from std::function may still test as set, so it is cleared; below, a set ended
        // then means that the daemon had already ended.
        ended = nullptr;
      }
    }
    if (ended) {
      ended();
      return;
    }
    gracefully();
  }

 private:
  // Reached once per daemon, since stopping_ is never set back; that is why stopCmd_ and
  // stopCancel_ are written without the lock.
  void gracefully() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits_.gracefulStop);
    stopCancel_ = cancel;
    stopCmd_ = std::make_unique<base::Command>(ctx, path_, std::vector<std::string>{"daemon", "stop"});
    if (auto err = stopCmd_->Start()) return stopped(err);
    // The callback can run on another thread before the assignment is done. stopped takes the same
    // lock first, so it finds stopExit_ filled in.
    std::lock_guard l(mu_);
    stopExit_ = stopCmd_->WaitAsync("cloud daemon stop", [self = shared_from_this(), ctx](base::Error err) {
      // A stop command that ended without an error but after its time limit counts as failed,
      // which leads to the kill.
      if (!err && ctx.Err()) err = ctx.Err();
      self->stopped(err);
    });
  }

  // The plug-in's stop command has ended (err: how it failed).
  void stopped(base::Error err) {
    {
      std::lock_guard l(mu_);
      stopExit_.Reset();  // this very wait, when it called: it just lets go
    }
    if (stopCancel_) std::exchange(stopCancel_, nullptr)();
    bool killed = false;
    if (err) {
      log().Errorf("failed to stop %s daemon gracefully: %v", feature_, err);
      kill();
      killed = true;
    }
    log().Infof("waiting for %s daemon to terminate", feature_);
    auto self = shared_from_this();
    std::lock_guard l(mu_);
    exit_ = cmd_->WaitAsync("cloud daemon exit", [self](base::Error err) { self->exited(std::move(err)); });
    // After a kill no timer is needed. Otherwise, with the default limits, a daemon gets up to 10
    // seconds for its stop command and 10 more to end before SIGKILL.
    if (!killed) {
      limit_ = base::EventLoop::Process().After("cloud daemon exit", limits_.exitAfterStop, [self] {
        log().Errorf("%s daemon did not end %v after its stop command, killing it", self->feature_,
                     self->limits_.exitAfterStop);
        self->kill();
      });
    }
  }

  void kill() { cmd_->Signal(SIGKILL).IgnoreError(); }  // reaped already: nothing left to kill

  // Both registrations hold a reference to this object through their callbacks, so moving them out
  // and resetting them also breaks that cycle.
  void exited(base::Error err) {
    base::ChildWait exit;
    base::LoopRegistration limit;
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard l(mu_);
      exit = std::move(exit_);
      limit = std::move(limit_);
    }
    exit.Reset();  // this very wait: it just lets go
    limit.Reset();
    if (err) log().Warnf("%s daemon did not terminate cleanly on shutdown: %v", feature_, err);
    // Cleared before the waiting callbacks run, because one of them may start the next daemon,
    // whose pid would otherwise be overwritten with 0.
    pid_ = 0;
    {
      std::lock_guard l(mu_);
      // Set under the same lock that empties waiting_: a stop arriving now is either in the list
      // or sees ended_, so its callback is not lost.
      ended_ = true;
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) w();
  }

  std::shared_ptr<base::Command> cmd_;
  const std::string path_, feature_;
  const StopLimits limits_;
  std::atomic<pid_t>& pid_;
  std::unique_ptr<base::Command> stopCmd_;
  base::CancelFunc stopCancel_;
  std::mutex mu_;
  bool stopping_ = false, ended_ = false;
  std::vector<std::function<void()>> waiting_;
  base::ChildWait stopExit_, exit_;
  base::LoopRegistration limit_;
};

}  // namespace

const DaemonSpec& CadenzaDaemon() {
  static const DaemonSpec s{"cadenza", "Cadenza", "CADENZA_LOG_FILENAME=cadenza-daemon.log",
                            "Cadenza plugin not installed, cannot launch"};
  return s;
}

const DaemonSpec& CloudDaemon() {
  static const DaemonSpec s{"cloud", "NorvakCloud", "CLOUD_LOG_FILENAME=cloud-daemon.log",
                            "Cloud plugin not installed, cannot launch"};
  return s;
}

// Gives an error when the plug-in is found but carries an error of its own, and when the path does
// not exist, as canonical needs a real file.
base::Result<std::string> getPluginPath(const std::string& name) {
  auto cli = cli::command::NewNorvakCli();
  if (!cli.ok()) return cli.error();
  auto plugin = cli::plugins::manager::GetPlugin(name, **cli, {});
  if (!plugin.ok()) return plugin.error();
  if (plugin->Err) return plugin->Err;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(plugin->Path, ec);
  if (ec) return base::Errorf("resolving %s: %s", plugin->Path, ec.message());
  return resolved.string();
}

daemonManager::daemonManager(DaemonSpec spec, PluginLookup lookup, StopLimits limits)
    : spec_(std::move(spec)), lookup_(std::move(lookup)), limits_(limits) {}

base::Result<StopFunc> daemonManager::startDaemon(const base::Context&) {
  auto path = lookup_(spec_.plugin);
  if (!path.ok()) {
    log().Warnf("%s", spec_.missing);
    log().Infof("looking up the %s plug-in: %v", spec_.plugin, path.error());
    // A missing plug-in is not an error for the caller: it gets a StopFunc that just reports the
    // end. The regulator thus takes the daemon as started and looks for the plug-in again only
    // after the feature goes off and on.
    return StopFunc([](std::function<void()> ended) { ended(); });
  }
  auto cmd = std::make_shared<base::Command>(*path, std::vector<std::string>{"daemon", "run"});
  cmd->Env = environmentWith(spec_.environment);
  if (auto err = cmd->Start()) return base::Errorf("unable to start %s daemon: %w", spec_.feature, err);
  pid_ = cmd->Pid();
  auto running = std::make_shared<runningDaemon>(cmd, *path, spec_.feature, limits_, pid_);
  StopFunc stop = [running](std::function<void()> ended) { running->stop(std::move(ended)); };
  if (auto err = pidfile::New(cmd->Pid(), *path).Write()) {
    // The daemon already runs but could not be recorded, so it is stopped in the background; the
    // running object stays alive through the callbacks of its own stop.
    stop([] {});
    return base::Errorf("writing pidfile: %w", err);
  }
  return stop;
}

// Takes the feature's changes as they come and handles them one after the other: a change that
// comes while a stop is under way waits for it, as the daemons' order demands.
class regulator : public std::enable_shared_from_this<regulator> {
 public:
  regulator(const base::Context& ctx, clientDaemonLauncher& launcher, std::string feature, std::function<void()> ended)
      : ctx_(ctx), launcher_(launcher), feature_(std::move(feature)), ended_(std::move(ended)) {}

  // The first start happens before the watch exists, so no change can be handled at the same time.
  void begin(features::Broadcaster& broadcaster) {
    auto [value, changes] = broadcaster.Register(ctx_, "CloudManager-" + feature_, feature_);
    changes_ = changes;
    if (value.Enabled) {
      log().Infof("starting %s daemon", feature_);
      start("could not start %s daemon: %v");
    }
    watch_ = base::ChannelWatch("cloud flag", ctx_, {changes_.get()}, [this]() -> base::ChannelWatch::Next {
      // Read before the receive: a change sent before the context ended is then still taken, and
      // closing_ is set only on a pass that finds the channel empty.
      const bool last = ctx_.IsDone();
      bool closed = false;
      std::optional<features::FeatureChangeEvent> event = changes_->TryRecv(&closed);
      {
        std::lock_guard l(mu_);
        if (event) pending_.push_back(event->FeatureFlagValue.Enabled);
        if (!event && (last || closed)) closing_ = true;
      }
      pump();
      // One change is taken per pass, so the watch is asked to come straight back until none is
      // left.
      if (event) return base::ChannelWatch::kAgain;
      return last || closed ? base::ChannelWatch::kEnd : base::ChannelWatch::kWait;
    });
  }

 private:
  // failure is a format string that must take the feature and then the error. A failed start
  // leaves stop_ empty, so a later "on" tries again.
  void start(const char* failure) {
    auto s = launcher_.startDaemon(ctx_);
    if (s.ok()) {
      stop_ = *s;
    } else {
      log().Warnf(failure, feature_, s.error());
    }
  }

  // Handles what is pending unless a stop is under way; whoever finds another call at it leaves
  // the work to that call, which looks again before it stops.
  void pump() {
    std::unique_lock l(mu_);
    if (pumping_) return;
    pumping_ = true;
    bool finished = false;
    while (!stopping_) {
      if (!pending_.empty()) {
        const bool on = pending_.front();
        pending_.pop_front();
        // Starting or stopping a daemon runs without the lock, as the stop may call stopped on
        // this same thread, which takes mu_ itself.
        l.unlock();
        handle(on);
        l.lock();
        continue;
      }
      if (!closing_ || done_) break;
      // Keeps the final step to one run: if the last stop ends at once, the loop comes round with
      // stopping_ false again and leaves here instead of calling ended_ a second time.
      done_ = true;
      if (!stop_) {
        finished = true;
        break;
      }
      stopping_ = true;
      l.unlock();
      std::exchange(stop_, nullptr)([self = shared_from_this()] { self->stopped(true); });
      l.lock();
    }
    pumping_ = false;
    l.unlock();
    if (finished) ended_();
  }

  void handle(bool on) {
    if (on) {
      if (stop_) return;
      log().Infof("starting %s daemon after feature enabled", feature_);
      start("could not start %s daemon after feature change: %v");
    } else if (stop_) {
      log().Infof("stopping %s daemon after feature disabled", feature_);
      {
        std::lock_guard l(mu_);
        // Set before the stop is called, since that call may end at once. stopped then clears it,
        // its pump returns because pumping_ is set, and the loop that called handle goes on with
        // the next change.
        stopping_ = true;
      }
      std::exchange(stop_, nullptr)([self = shared_from_this()] { self->stopped(false); });
    }
  }

  // last tells the final stop, which reports the end, from one caused by the feature going off,
  // after which the queue is looked at again.
  void stopped(bool last) {
    {
      std::lock_guard l(mu_);
      stopping_ = false;
    }
    if (last) {
      ended_();
      return;
    }
    pump();
  }

  base::Context ctx_;
  clientDaemonLauncher& launcher_;
  const std::string feature_;
  std::function<void()> ended_;
  std::shared_ptr<base::Channel<features::FeatureChangeEvent>> changes_;
  StopFunc stop_;  // set while a daemon runs; used only by the one pumping
  std::mutex mu_;
  std::deque<bool> pending_;
  bool pumping_ = false, stopping_ = false, closing_ = false, done_ = false;
  base::ChannelWatch watch_;
};

std::shared_ptr<regulator> regulateClientDaemon(const base::Context& ctx, features::Broadcaster& broadcaster,
                                                clientDaemonLauncher& launcher, const std::string& feature,
                                                std::function<void()> ended) {
  // begin is a separate step because shared_from_this works only once a shared_ptr owns the
  // object.
  auto r = std::make_shared<regulator>(ctx, launcher, feature, std::move(ended));
  r->begin(broadcaster);
  return r;
}

namespace {

std::mutex& environmentMu() {
  static std::mutex mu;
  return mu;
}
std::string& currentEnvironment() {
  // Allocated and not freed, so the string remains usable by threads still running while the
  // process exits. Until SelectEnvironment is called it reads "dev".
  static std::string* env = new std::string("dev");
  return *env;
}

}  // namespace

// With stage true and CADENZA_ENVIRONMENT set to "dev" the result is "dev"; with "Dev", which
// matches none of the names, it is "stage".
void SelectEnvironment(bool stage) {
  std::string name = stage ? "stage" : "prod";
  if (const std::string v = platform::Getenv("CADENZA_ENVIRONMENT");
      v == "dev" || v == "stage" || v == "prod") {
    name = v;
  }
  std::lock_guard l(environmentMu());
  currentEnvironment() = name;
  // Other tasks run by now: the variables are set where their reads wait for it.
  platform::Setenv("CADENZA_ENVIRONMENT", name).IgnoreError();
  platform::Setenv("ENVIRONMENT", name).IgnoreError();
}

std::string CurrentEnvironment() {
  std::lock_guard l(environmentMu());
  return currentEnvironment();
}

// follow_ is called without mu_, and changed needs no lock because it touches just the two atomic
// flags.
void cadenzaContexts::Start() {
  auto following = follow_([this](const std::string& name) { changed(name); });
  std::lock_guard l(mu_);
  following_ = std::move(following);
}

void cadenzaContexts::Stop() {
  clicontext::ContextFollow following;
  {
    std::lock_guard l(mu_);
    following = std::move(following_);
  }
  following.Reset();
}

// A name whose kind cannot be read counts as not active. The used flag stays set when the context
// changes away, so a short use still reaches the next heartbeat.
void cadenzaContexts::changed(const std::string& name) {
  auto kind = kind_(name);
  if (kind.ok() && *kind == clicontext::CadenzaMetadataKey) {
    cadenzaContextActive_ = true;
    cadenzaContextUsed_ = true;
  } else {
    cadenzaContextActive_ = false;
  }
}

void cadenzaContexts::CollectHeartbeatData(const base::Context&, analytics::data::DailyHeartbeat& heartbeat) {
  // Reading the used flag also clears it. A context used in the morning and left by noon gives
  // true once and false the next time; one that stays active goes on giving true through the
  // active flag.
  heartbeat.HasEnabledCadenzaCloudEngine = cadenzaContextUsed_.exchange(false) || cadenzaContextActive_.load();
}

Manager::Manager(std::shared_ptr<features::Broadcaster> broadcaster, std::shared_ptr<daemonManager> cadenza,
                 std::shared_ptr<daemonManager> cloud, std::shared_ptr<cadenzaContexts> contexts)
    : broadcaster_(std::move(broadcaster)),
      cadenza_(std::move(cadenza)),
      cloud_(std::move(cloud)),
      contexts_(std::move(contexts)) {}

void Manager::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  if (contexts_) contexts_->Start();
  // Must equal the number of daemons in the loop below. It is atomic because the two regulators
  // may report their ends from different threads; the one that brings it to 0 stops the contexts
  // and calls finish.
  auto left = std::make_shared<std::atomic<int>>(2);
  auto ended = [this, left, finish = std::move(finish)] {
    if (--*left > 0) return;
    if (contexts_) contexts_->Stop();
    finish({});
  };
  int k = 0;
  for (auto* d : {cadenza_.get(), cloud_.get()}) {
    // The regulator is kept in a member, as it follows the flag only while it is held. The
    // callbacks capture this, so the Manager has to live until finish has run.
    regulators_[k++] = regulateClientDaemon(ctx, *broadcaster_, *d, d->Spec().feature, ended);
  }
}

}  // namespace norvak::corehost::cloud
