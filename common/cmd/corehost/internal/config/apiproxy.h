// The engine API proxy and the bind-mount file server as the assembly builds them.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/config/unavailable.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/fileservertask/fileservertask.h"
#include "common/pkg/ports/forwards.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/services/services.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::corehost::usernet {
class Network;
}
namespace norvak::corehost::idle {
class Monitor;
}
namespace norvak::corehost::apiproxy {
class Server;
}
namespace norvak::corehost::features {
class Query;
}

namespace norvak::corehost::config {

// The engine API proxy as the assembly holds it, and its task; `proxy` is the component itself,
// whose context follower the task table runs once the context watcher is made.
struct apiProxyParts {
  std::shared_ptr<APIProxyServer> server;
  std::function<::norvak::services::InitResult(const base::Context&)> task;
  std::shared_ptr<apiproxy::Server> proxy;
};

apiProxyParts newAPIProxy(const std::shared_ptr<component::Factory>& factory,
                          std::shared_ptr<::norvak::ports::Approver> portApprover,
                          std::shared_ptr<tunnelry::Implementation> portsManager,
                          std::shared_ptr<usernet::Network> network,
                          std::shared_ptr<events::Dispatcher> dispatcher,
                          std::shared_ptr<::norvak::proxy::MountRewriter> fileShareRewriter,
                          std::shared_ptr<idle::Monitor> idleMonitor,
                          std::shared_ptr<features::Query> features);

// The bind-mount file server, subscribed to the engine's events: it starts serving the host's
// shared folders to the VM at the engine's first start.
std::shared_ptr<fileservertask::FileserverService> NewFileserverService(
    const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
    const std::shared_ptr<events::Dispatcher>& dispatcher);

}  // namespace norvak::corehost::config
