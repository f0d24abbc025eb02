// Keeps the host's published ports in step with the engine's running containers: each
// running container's forwards are registered through the exposer, and withdrawn when the
// container stops or goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/pkg/exposer/exposer.h"
#include "common/pkg/services/services.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::corehost::config {

// The annotation namespace of the ports registered here.
inline constexpr const char* kContainerPortsNamespace = "norvak-resyncer";

struct ContainerPortsOptions {
  // The engine API, "unix://...".
  std::string EngineHost;
  // Where, inside the VM, the engine's ports bound on all addresses answer.
  std::string VMAddress = "127.0.0.1";
  // How long to wait before following the engine again after it went away.
  base::Duration Retry = std::chrono::seconds(1);
};

// Follows the engine's container events until ctx ends, resynchronising at each one and at
// every (re)connection; the ports registered are withdrawn at the end.
base::Error RunContainerPorts(const base::Context& ctx, const ContainerPortsOptions& o,
                              std::shared_ptr<exposer::Exposer> exposer);

// Published ports: the port manager over the host's publishing control, the host end of the
// data connection the VM's port service dials (the forwarded service "tunnelry-data", which the
// socket forwarder hands to this process), the task that registers the running containers'
// ports (engineHost: the Linux engine's API), and the engine API proxy's check of a starting
// container's host ports; the manager also serves the port routes.
struct PublishedPortsParts {
  std::function<::norvak::services::InitResult(const base::Context&)> data, resyncer;
  std::shared_ptr<::norvak::ports::Approver> approver;
  std::shared_ptr<tunnelry::Implementation> manager;
};
PublishedPortsParts NewPublishedPorts(const std::shared_ptr<component::Factory>& factory,
                                      const std::string& engineHost);

}  // namespace norvak::corehost::config
