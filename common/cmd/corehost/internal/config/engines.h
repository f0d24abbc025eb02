// The engine state machine as the assembly builds it on this machine: the WSL 2 engine over the
// `wsl` command, the provisioner that deploys the system's distributions and starts kindling,
// and the integration service; the Hyper-V and Windows-containers engines over the privileged
// service's client, and the mode manager that reconciles that service with the settings.
#pragma once

#include <memory>
#include <string>

#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/config/unavailable.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/report/report.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"

namespace norvak::corehost::usernet {
class Network;
}

namespace norvak::windows::serviceclient {
class Client;
}

namespace norvak::corehost::config {

// The Linux engine's own API as the host reaches it: the raw engine pipe, whose guest-service
// proxy carries each connection through the socket forwarder to the VM's guest proxy.
std::string LinuxEngineHost();

// The backend's one client of the privileged service, shared by the engines that call it.
std::shared_ptr<windows::serviceclient::Client> NewWindowsServiceClient();

struct EnginesParts {
  std::shared_ptr<Engines> engines;
  // The manager's operations, for the engine routes.
  std::shared_ptr<engines::API> api;
};

// What the engine dependencies controller stands on.
struct EngineDependencyParts {
  std::shared_ptr<socketforward::SocketForwarder> forwarder;
  std::shared_ptr<handlers::pause::Handler> pause;
  std::shared_ptr<features::Query> features;
  std::shared_ptr<WslUpdateCheck> wslUpdate;
  std::shared_ptr<usernet::Network> network;
  // The staging online services are in use.
  bool stage = false;
};

// Builds the engines; starts nothing. Once an engine runs, corehost's standard output gets
// the engine pipe's socket and a line to try it with.
// The engines' state changes also go to the dispatcher, for the state routes.
EnginesParts NewEngines(const std::shared_ptr<component::Factory>& factory,
                        std::shared_ptr<report::ErrorReporter> errorReporter,
                        std::shared_ptr<events::Dispatcher> dispatcher, const EngineDependencyParts& deps);

}  // namespace norvak::corehost::config
