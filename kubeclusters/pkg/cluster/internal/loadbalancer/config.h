// The HAProxy configuration of a cluster's load-balancer node: one TCP front end on the API
// server's port and the control-plane nodes behind it by name, resolved at run time through the
// engine's DNS on the nodes' network, since the step runs before their API servers exist.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"

namespace norvak::kubeclusters::pkg::cluster::internal::loadbalancer {

inline constexpr const char* ConfigPath = "/usr/local/etc/haproxy/haproxy.cfg";

struct ConfigData {
  int32_t ControlPlanePort = 0;
  // Server name to "name:port".
  std::map<std::string, std::string> BackendServers;
  bool IPv6 = false;
};

// Names and addresses become words of the configuration: one holding white space, a line end or
// a "#" is refused, so no value can add a directive.
base::Result<std::string> Config(const ConfigData& data);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::loadbalancer
