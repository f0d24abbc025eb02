// corehost's supervised tasks: six vital ones that carry the backend API, the VM's link, the
// socket forwarder, the VM's control channel and the VM log reader, and the ordinary rest. A
// task whose subsystem is not built yet keeps its name and place and runs nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/report/report.h"
#include "common/cmd/corehost/internal/server/server.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/proxy.h"

namespace norvak::corehost::socketforward {
class SocketForwarder;
}
namespace norvak::corehost::worktable {
class Worktable;
}
namespace norvak::corehost::forgewatch {
class Forgewatch;
}

namespace norvak::corehost::services {

const errordef::Helper& errs();

// What the tasks serve, handed over by the assembly.
struct ServerConfig {
  std::shared_ptr<server::BackendServer> BackendServer;
  std::shared_ptr<server::CLIServer> CLIServer;
  std::shared_ptr<server::GUIServer> GUIServer;
  std::shared_ptr<report::ErrorReporter> ErrorReporter;
  // The Backend API's pipe when the start opened it early (its server is BackendServer's); null:
  // the Backend API task opens the pipe.
  std::shared_ptr<server::BackendPipe> BackendPipe;
};

// The host pipe `\\.\pipe\<test prefix><name>`.
std::string HostPipe(std::string_view name);

class Services {
 public:
  ServerConfig Cfg;
  // A row of the tables with no component fails the start naming it, unless the assembly is a
  // partial one (a test's) that leaves such rows out on purpose.
  bool LeaveOutMissing = false;
  std::function<void(base::Error)> CancelBackend;
  std::shared_ptr<report::ErrorReporter> ErrorReporter;
  std::shared_ptr<socketforward::SocketForwarder> SocketForwarder;
  // The engine API proxy's task; empty: a row without a component (see LeaveOutMissing).
  std::function<::norvak::services::InitResult(const base::Context&)> APIProxy;
  // The host end of the published ports' data connection and the task that keeps the
  // published ports in step with the engine's containers; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> TunnelryData;
  std::function<::norvak::services::InitResult(const base::Context&)> Resyncer;
  // Told of traffic on the VM services whose traffic is user activity (the resource saver).
  std::vector<std::shared_ptr<::norvak::socketforward::OnUserActivity>> UserActivity;
  // The resource saver's task; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> IdleMonitor;
  std::function<::norvak::services::InitResult(const base::Context&)> VolumeBackupScheduler;
  // The VM statistics poller and the engine's image tracker; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> VMStats;
  std::function<::norvak::services::InitResult(const base::Context&)> TrustedImagesTracker;
  std::function<::norvak::services::InitResult(const base::Context&)> ContainerEventsTracker;
  std::function<::norvak::services::InitResult(const base::Context&)> OTelManager;
  // Follows the user's command-line contexts; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> CliContextWatcher;
  // Re-creates the engine API proxies as their settings and the command-line context change.
  std::function<::norvak::services::InitResult(const base::Context&)> APIProxySwitcher;
  // The modules routes on their own pipe; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> ModulesServer;
  // The modules server once it is made, for the VM's callers of the forwarded service
  // "modules"; null before.
  std::function<std::shared_ptr<server::apiServer>()> ModulesForVM;
  // The plug-in daemons' manager; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> CloudManager;
  // The local model service on its own pipe; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> InferenceManager;
  // The extension manager API on its own pipe; empty: as APIProxy.
  std::function<::norvak::services::InitResult(const base::Context&)> ExtensionsManager;
  // The child programs corehost keeps running; null: their tasks keep their places and run nothing.
  std::shared_ptr<worktable::Worktable> Worktable;
  std::shared_ptr<forgewatch::Forgewatch> Forgewatch;
  // The virtual network's rows (its Ethernet links and the DNS servers) by name; a row without
  // one keeps its place and runs nothing.
  std::map<std::string, std::function<::norvak::services::InitResult(const base::Context&)>> Network;

  // Nothing to prepare while no engine API client is built.
  base::Error Initialize() { return {}; }
  // Initialises both lists on the supervisor and returns the run function of the ordinary
  // group; onVitalFailure hears of a vital task's failure at once.
  base::Result<::norvak::services::RunFunc> Start(const base::Context& ctx, std::function<void(base::Error)> onVitalFailure);
  // Start's work without a thread that waits for the run: the function returned starts it, and
  // its finish hears what the run function would have returned. Kept until then.
  base::Result<::norvak::services::StartFunc> Begin(const base::Context& ctx,
                                                    std::function<void(base::Error)> onVitalFailure);
  // Stops the vital tasks (after the run function has returned); nothing before Start.
  base::Error Shutdown();

  std::vector<::norvak::services::Task> vital();
  std::vector<::norvak::services::Task> list();
  // The GUI API's task, which the table has no row for.
  ::norvak::services::Task gui();

  // The task's run function, restarted, ignored or ending the backend as the user decides
  // when its error carries a recovery.
  base::Error runRecovering(const base::Context& ctx, const std::string& name, const ::norvak::services::RunFunc& run);

 private:
  ::norvak::services::Task networkTask(const std::string& name);
  base::Result<::norvak::services::Started> startAll(const base::Context& ctx,
                                                     std::function<void(base::Error)> onVitalFailure);
  ::norvak::services::ShutdownVitalsFunc shutdownVitals;
};

}  // namespace norvak::corehost::services
