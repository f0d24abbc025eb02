// The backend API's route groups and servers, and the task set that runs the components the
// first steps of the assembly built.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/config/httpproxy.h"
#include "common/cmd/corehost/internal/config/routes.h"

namespace norvak::corehost::apiproxy {
class Server;
}
namespace norvak::corehost::socketforward {
class SocketForwarder;
}

namespace norvak::corehost::config {

// What the groups and the tasks stand on beyond the assembled record.
struct ServingInputs {
  // The groups' parts; the command-line context watcher and the VM statistics are made with
  // the groups.
  RouteInputs routes;
  // The Linux engine's API ("unix://..."), which the image tracker asks.
  std::string engineHost;
  std::shared_ptr<socketforward::SocketForwarder> forwarder;
  std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway;
  // The tasks of the engine API proxy, the published ports and the file-share daemon.
  std::function<::norvak::services::InitResult(const base::Context&)> apiProxy, tunnelryData, resyncer, fileShares;
  // The engine API proxy, whose context follower runs over the command-line context watcher.
  std::shared_ptr<apiproxy::Server> apiProxyServer;
  // The virtual network's own rows of the task table, which the proxies' rows join.
  TaskInits networkTasks;
};

// Fills c.Groups, c.BackendServer, c.Config and c.Services, and the components only they use.
void NewRoutesAndTasks(const Inputs& in, Completed& c, ServingInputs s);

}  // namespace norvak::corehost::config
