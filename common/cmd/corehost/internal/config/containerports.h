// Published ports and the backend's resyncer: the port manager over the host's publishing
// control, the host end of the data connection the VM's port service dials, and the task that
// keeps ports, routes and volume shares in step with what the engine runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/resyncer/resources.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/exposer/exposer.h"
#include "common/pkg/services/services.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::corehost::config {

// The backend's resyncer over the engine API at engineHost ("unix://..."), spoken to with the
// product's own client: engines see who calls, and an engine of an older API is spoken to in
// its version.
base::Result<std::shared_ptr<resyncer::Resyncer>> NewBackendResyncer(const std::string& engineHost,
                                                                     resyncer::BackendParts parts);

// The virtual network's routes, as the resyncer's network resource asks for them.
std::shared_ptr<resyncer::Router> NetworkRouter(std::shared_ptr<usernet::Network> network);

// Published ports: the port manager over the host's publishing control, the host end of the
// data connection the VM's port service dials (the forwarded service "tunnelry-data", which the
// socket forwarder hands to this process), the "Norvak Resyncer" task over the Linux engine's
// API at engineHost (its volume sharers made when it starts, as the caller "BackendCMD"), and
// the engine API proxy's check of a starting container's host ports; the manager also serves
// the port routes.
struct PublishedPortsParts {
  std::function<::norvak::services::InitResult(const base::Context&)> data, resyncer;
  std::shared_ptr<::norvak::ports::Approver> approver;
  std::shared_ptr<tunnelry::Implementation> manager;
};
PublishedPortsParts NewPublishedPorts(const std::shared_ptr<component::Factory>& factory,
                                      const std::string& engineHost, std::shared_ptr<usernet::Network> network);

}  // namespace norvak::corehost::config
