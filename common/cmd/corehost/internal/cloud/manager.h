// The owner of the two plug-in daemons: each runs while its remote feature flag is on, is
// recorded in a pid file, and is stopped with its plug-in's own stop command, killed when that
// fails or when the daemon does not end after it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/clicontext/watcher.h"

namespace norvak::corehost::features {
class Broadcaster;
}

namespace norvak::corehost::cloud {

// Stops one daemon; ended runs once it has ended, on a worker of the event loop's pool (at once
// when it already has). Only the first call stops it; every call's ended runs.
using StopFunc = std::function<void(std::function<void()> ended)>;

// The path of an installed command-line plug-in, links resolved.
using PluginLookup = std::function<base::Result<std::string>(const std::string& name)>;
// The plug-in of that name in the command line's plug-in folders.
base::Result<std::string> getPluginPath(const std::string& name);

// What differs between the two daemons.
struct DaemonSpec {
  std::string plugin;       // "cadenza"
  std::string feature;      // "Cadenza"
  std::string environment;  // "CADENZA_LOG_FILENAME=cadenza-daemon.log"
  std::string missing;      // "Cadenza plugin not installed, cannot launch"
};
const DaemonSpec& CadenzaDaemon();
const DaemonSpec& CloudDaemon();

struct StopLimits {
  // For the plug-in's "daemon stop".
  base::Duration gracefulStop = std::chrono::seconds(10);
  // For the daemon to end once its stop command succeeded; then it is killed, so that
  // shutdown never hangs on a daemon that answers but stays.
  base::Duration exitAfterStop = std::chrono::seconds(10);
};

class clientDaemonLauncher {
 public:
  virtual ~clientDaemonLauncher() = default;
  virtual base::Result<StopFunc> startDaemon(const base::Context& ctx) = 0;
};

// One daemon's process: started, recorded, stopped.
class daemonManager : public clientDaemonLauncher {
 public:
  daemonManager(DaemonSpec spec, PluginLookup lookup = getPluginPath, StopLimits limits = {});
  base::Result<StopFunc> startDaemon(const base::Context& ctx) override;
  // The running daemon's pid, 0 while none runs: only that process may answer on its pipe.
  pid_t Pid() const { return pid_.load(); }
  const DaemonSpec& Spec() const { return spec_; }

 private:
  DaemonSpec spec_;
  PluginLookup lookup_;
  StopLimits limits_;
  std::atomic<pid_t> pid_{0};
};

class regulator;
// Runs the daemon while its feature is on, following the feature's changes from the event loop
// in the order they come, until ctx ends; then stops it and calls ended. The changes are
// followed while the result is held.
std::shared_ptr<regulator> regulateClientDaemon(const base::Context& ctx, features::Broadcaster& broadcaster,
                                                clientDaemonLauncher& launcher, const std::string& feature,
                                                std::function<void()> ended);

// The remote build service's environments; the current one names the cadenza daemon's pipe.
// stage: the backend's Stage setting. CADENZA_ENVIRONMENT, when it names one of "dev", "stage"
// and "prod" exactly, wins; the choice is exported as CADENZA_ENVIRONMENT and ENVIRONMENT.
void SelectEnvironment(bool stage);
std::string CurrentEnvironment();

// Whether a remote-engine command-line context has been in use, for the daily heartbeat.
class cadenzaContexts : public analytics::heartbeat::Collector {
 public:
  // Registers changed to be called with the active context's name whenever it changes (never
  // ""), until the registration goes.
  using Follow = std::function<clicontext::ContextFollow(std::function<void(const std::string& name)> changed)>;
  // The metadata key of the kind of cloud context a name is ("" for none).
  using Kind = std::function<base::Result<std::string>(const std::string& name)>;
  cadenzaContexts(Follow follow, Kind kind) : follow_(std::move(follow)), kind_(std::move(kind)) {}
  // Follows the active context until Stop.
  void Start();
  void Stop();
  // True when a remote-engine context was active at any moment since the last collection.
  void CollectHeartbeatData(const base::Context& ctx, analytics::data::DailyHeartbeat& heartbeat) override;

 private:
  void changed(const std::string& name);
  Follow follow_;
  Kind kind_;
  std::mutex mu_;
  clicontext::ContextFollow following_;
  std::atomic<bool> cadenzaContextUsed_{false}, cadenzaContextActive_{false};
};

class Manager {
 public:
  // contexts may be null: then nothing follows the command-line contexts.
  Manager(std::shared_ptr<features::Broadcaster> broadcaster, std::shared_ptr<daemonManager> cadenza,
          std::shared_ptr<daemonManager> cloud, std::shared_ptr<cadenzaContexts> contexts = nullptr);
  // Follows the flags (and the contexts) from the event loop until ctx ends; finish runs once
  // both daemons have stopped after that. Call it once.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  const std::shared_ptr<daemonManager>& Cadenza() const { return cadenza_; }
  const std::shared_ptr<daemonManager>& Cloud() const { return cloud_; }

 private:
  std::shared_ptr<features::Broadcaster> broadcaster_;
  std::shared_ptr<daemonManager> cadenza_, cloud_;
  std::shared_ptr<cadenzaContexts> contexts_;
  std::shared_ptr<regulator> regulators_[2];
};

}  // namespace norvak::corehost::cloud
