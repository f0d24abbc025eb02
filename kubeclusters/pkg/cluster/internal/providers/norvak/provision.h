// Node provisioning of the engine provider: node images present, the network there, then one
// creation step per node (and one for the load balancer) run at the same time.
#pragma once

#include <functional>
#include <map>

#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {

base::Error Provision(log::Logger& logger, pkg::internal::cli::Status& status, const pkg::internal::apis::config::Cluster& cfg);
// The engine's information, uncached.
base::Result<ProviderInfo> EngineInfo();

// The steps another engine's provider takes as this one does, with its own program.
base::Error PullIfNotPresent(log::Logger& logger, const std::string& program, const std::string& image);
base::Error CreateContainer(const std::string& program, const std::string& name, const std::vector<std::string>& args);
base::Error CreateContainerWithWaitUntilSystemdReachesMultiUserSystem(const std::string& program, const std::string& name,
                                                                       const std::vector<std::string>& args);
// The nodes' proxy variables, their no-proxy list extended with the network's subnets, the node
// names and the cluster's service domains.
base::Result<std::map<std::string, std::string>> ProxyEnv(
    const pkg::internal::apis::config::Cluster& cfg, const std::vector<std::string>& names,
    const std::function<base::Result<std::vector<std::string>>()>& networkSubnets);
// The engine's information into infoFile and each node's logs, all into dir.
base::Error CollectProviderLogs(log::Logger& logger, const std::string& program, const std::string& infoFile,
                                const std::string& dir, const nodes::Nodes& nodes);

inline constexpr const char* kLoadBalancerImage = "norvak.io/kubox/haproxy:v20230606-42a2262b";

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
