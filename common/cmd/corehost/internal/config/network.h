// The virtual network as corehost runs it: the backend's one network, the tasks that accept the
// VM's Ethernet links on every transport, and the two DNS-over-gRPC servers the VM's own DNS
// server asks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::usernet {
class Network;
}

namespace norvak::corehost::config {

struct NetworkParts {
  std::shared_ptr<usernet::Network> network;
  // The initialisers of the task table's rows that serve the network, by row name.
  std::map<std::string, std::function<::norvak::services::InitResult(const base::Context&)>> tasks;
};

// `gateway` holds the in-process listeners on the gateway's ports, which the links' TCP
// forwarding hands the VM's connections to. Opens nothing until a task is initialised.
NetworkParts NewNetwork(const std::shared_ptr<component::Factory>& factory,
                        std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway);

}  // namespace norvak::corehost::config
