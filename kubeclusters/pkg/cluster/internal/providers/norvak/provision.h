// Node provisioning of the engine provider: node images present, the network there, then one
// creation step per node (and one for the load balancer) run at the same time.
#pragma once

#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {

base::Error Provision(log::Logger& logger, pkg::internal::cli::Status& status, const pkg::internal::apis::config::Cluster& cfg);
// The engine's information, uncached.
base::Result<ProviderInfo> EngineInfo();

inline constexpr const char* kLoadBalancerImage = "norvak.io/kubox/haproxy:v20230606-42a2262b";

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
