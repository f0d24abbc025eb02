// The owner of the two plug-in daemons: each runs while its remote feature flag is on, is
// recorded in a pid file, and is stopped with its plug-in's own stop command, killed when that
// fails or when the daemon does not end after it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"

namespace norvak::corehost::features {
class Broadcaster;
}

namespace norvak::corehost::cloud {

// Stops one daemon and returns once it has ended; only the first call acts.
using StopFunc = std::function<void()>;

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

// Runs the daemon while its feature is on, until ctx ends; then stops it.
void regulateClientDaemon(const base::Context& ctx, features::Broadcaster& broadcaster, clientDaemonLauncher& launcher,
                          const std::string& feature);

// The remote build service's environments; the current one names the cadenza daemon's pipe.
// stage: the backend's Stage setting. CADENZA_ENVIRONMENT, when it names one of "dev", "stage"
// and "prod" exactly, wins; the choice is exported as CADENZA_ENVIRONMENT and ENVIRONMENT.
void SelectEnvironment(bool stage);
std::string CurrentEnvironment();

// Whether a remote-engine command-line context has been in use, for the daily heartbeat.
class cadenzaContexts : public analytics::heartbeat::Collector {
 public:
  // The next active context name that is not empty and differs from name.
  using Waiter = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& name)>;
  // The metadata key of the kind of cloud context a name is ("" for none).
  using Kind = std::function<base::Result<std::string>(const std::string& name)>;
  cadenzaContexts(Waiter wait, Kind kind) : wait_(std::move(wait)), kind_(std::move(kind)) {}
  // Follows the active context until ctx ends.
  base::Error Run(const base::Context& ctx);
  // True when a remote-engine context was active at any moment since the last collection.
  void CollectHeartbeatData(const base::Context& ctx, analytics::data::DailyHeartbeat& heartbeat) override;

 private:
  Waiter wait_;
  Kind kind_;
  std::atomic<bool> cadenzaContextUsed_{false}, cadenzaContextActive_{false};
};

class Manager {
 public:
  // contexts may be null: then nothing follows the command-line contexts.
  Manager(std::shared_ptr<features::Broadcaster> broadcaster, std::shared_ptr<daemonManager> cadenza,
          std::shared_ptr<daemonManager> cloud, std::shared_ptr<cadenzaContexts> contexts = nullptr);
  // Until ctx ends; both daemons are stopped before it returns.
  base::Error Run(const base::Context& ctx);
  const std::shared_ptr<daemonManager>& Cadenza() const { return cadenza_; }
  const std::shared_ptr<daemonManager>& Cloud() const { return cloud_; }

 private:
  std::shared_ptr<features::Broadcaster> broadcaster_;
  std::shared_ptr<daemonManager> cadenza_, cloud_;
  std::shared_ptr<cadenzaContexts> contexts_;
};

}  // namespace norvak::corehost::cloud
