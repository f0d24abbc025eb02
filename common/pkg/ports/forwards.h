// The host forwards of a container's published ports, and the host addresses a starting
// container will occupy, computed from its inspection record and its port labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/swarm/node.h"
#include "engineclient/api/types/swarm/service.h"

namespace norvak::ports {

struct PortForward {
  bool TCP = false;
  int64_t LocalPort = 0;
  int64_t RemotePort = 0;
  std::string LocalAddress;
  std::string RemoteAddress;
  // "Dual-stack", "IPv4-only", "IPv6-only" or empty.
  std::string ForwardMode;
  // "TCP 0.0.0.0:8080 -> 192.168.1.2:80".
  std::string String() const;
  bool operator==(const PortForward&) const = default;
};

struct Address {
  bool TCP = false;
  std::string IP;
  int64_t Port = 0;
  std::string ForwardMode;
  // "UDP [::]:53".
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// Checks before a container start that the host addresses it will occupy are free.
class Approver {
 public:
  virtual ~Approver() = default;
  // An error names the first host address that could not be bound.
  virtual base::Error Approve(const std::vector<Address>& addresses) = 0;
};

// What PortForwardOfContainer answers for a task of a swarm service.
extern const base::Error ErrSwarmServiceTask;

// The host forwards of a container: vm_address is the VM's external IPv4 address; ipv4 and
// ipv6 are the container's own addresses (either may be absent).
base::Result<std::vector<PortForward>> PortForwardOfContainer(const engineclient::api::types::container::InspectResponse& c,
                                                             const std::optional<std::string>& ipv4,
                                                             const std::optional<std::string>& ipv6,
                                                             const std::string& vm_address);

// The host forwards of a swarm service's published ports, all on every host address and
// carried to the node that holds the service.
std::vector<PortForward> PortForwardOfService(const engineclient::api::types::swarm::Service& s,
                                              const engineclient::api::types::swarm::Node& node);

// The host addresses a container about to start will occupy.
base::Result<std::vector<Address>> LocalAddressesOfStartingContainer(
    const engineclient::api::types::container::InspectResponse& c);

}  // namespace norvak::ports
