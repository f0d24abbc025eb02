// The backend API's route groups and the servers that serve them.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/config/kubernetes.h"

// The groups' parts are only handed through here: the assembly need not compile their headers
// (the file-share daemon's reaches the synchronisation engine's generated records).
namespace norvak::tunnelry {
class Implementation;
}
namespace norvak::corehost::engines {
class API;
}
namespace norvak::corehost::clicontext {
class Watcher;
}
namespace norvak::corehost::events {
class Dispatcher;
}
namespace norvak::corehost::handlers::idle {
class Monitor;
}
namespace norvak::corehost::handlers::pause {
class Handler;
}
namespace norvak::corehost::handlers::cloud {
class Handler;
}
namespace norvak::corehost::handlers::cadenza {
class Handler;
}
namespace norvak::corehost::handlers::state {
class Handler;
}
namespace norvak::corehost::handlers::wasm {
class Handler;
}
namespace norvak::corehost::stats {
class Stats;
}
namespace norvak::corehost::syncwright {
class Daemon;
}
namespace norvak::corehost::socketforward {
class SocketForwarder;
}
namespace norvak::corehost::usernet {
class Network;
}

namespace norvak::corehost::config {

// What the groups stand on beyond the assembled record: the engines' and ports' parts, and the
// state and pause groups, which the engines are built over first.
struct RouteInputs {
  std::shared_ptr<engines::API> engines;
  // The feature manager, which the feature routes change and every component asks.
  std::shared_ptr<features::Manager> features;
  std::shared_ptr<handlers::state::Handler> stateGroup;
  std::shared_ptr<handlers::pause::Handler> pauseGroup;
  std::shared_ptr<tunnelry::Implementation> ports;
  std::shared_ptr<events::Dispatcher> dispatcher;
  // The command-line context watcher that the context stream follows.
  std::shared_ptr<clicontext::Watcher> cliContexts;
  std::shared_ptr<syncwright::Daemon> syncwright;
  // The resource saver's view for the idle routes.
  std::shared_ptr<handlers::idle::Monitor> idleMonitor;
  std::shared_ptr<stats::Stats> stats;
  // The cloud daemon's routes; empty: not served.
  std::shared_ptr<handlers::cloud::Handler> cloudGroup;
  std::shared_ptr<handlers::cadenza::Handler> cadenzaGroup;
  KubernetesParts kubernetes;
  // The two components that carry the VM's traffic, which the debug routes look into.
  std::shared_ptr<usernet::Network> network;
  std::shared_ptr<socketforward::SocketForwarder> forwarder;
  // The WebAssembly manager's listener.
  std::shared_ptr<handlers::wasm::Handler> wasmGroup;
};

// Fills c.Groups, c.BackendServer and c.Config; a group whose subsystem is not built yet is left
// out, and one whose components are not assembled yet answers through its "not available" form.
void NewRouteGroups(const Inputs& in, Completed& c, const RouteInputs& r);

}  // namespace norvak::corehost::config
