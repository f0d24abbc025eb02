// Node provisioning of the engine provider: node images present, the network there, then one
// creation step per node (and one for the load balancer) run at the same time.
#pragma once

#include <functional>
#include <map>

#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {

base::Error Provision(const base::Context& ctx, log::Logger& logger, pkg::internal::cli::Status& status,
                      const pkg::internal::apis::config::Cluster& cfg);
// The engine's information, uncached.
base::Result<ProviderInfo> EngineInfo(const base::Context& ctx);

// The steps another engine's provider takes as this one does, with its own program.
base::Error PullIfNotPresent(const base::Context& ctx, log::Logger& logger, const std::string& program,
                             const std::string& image);
base::Error CreateContainer(const base::Context& ctx, const std::string& program, const std::string& name,
                            const std::vector<std::string>& args);
base::Error CreateContainerWithWaitUntilSystemdReachesMultiUserSystem(const base::Context& ctx, const std::string& program,
                                                                       const std::string& name,
                                                                       const std::vector<std::string>& args);
// How a provider makes the containers of a creation: the arguments of every container, of a
// node and of the load balancer, each run with program.
struct CreationPlan {
  using Args = std::vector<std::string>;
  std::string program;
  // Every host path of a mount made absolute, or only those not beginning with "/".
  bool allHostPathsAbsolute = false;
  std::function<base::Result<Args>(const std::vector<std::string>& names)> commonArgs;
  std::function<base::Result<Args>(const pkg::internal::apis::config::Node& node, const std::string& family,
                                   const std::string& name, const Args& common)>
      nodeArgs;
  std::function<base::Result<Args>(const pkg::internal::apis::config::Cluster& cfg, const std::string& name,
                                   const Args& common)>
      loadBalancerArgs;
};
// The creation's tasks: the load balancer first when there is one, then each node in order,
// each node waited for until its init is ready; every step ends with ctx.
base::Result<std::vector<errors::Task>> PlanCreation(const base::Context& ctx, const pkg::internal::apis::config::Cluster& cfg,
                                                     const CreationPlan& plan);

// The subnets of the network, as the engine's inspection template prints them.
base::Result<std::vector<std::string>> NetworkSubnets(const base::Context& ctx, const std::string& program,
                                                      const std::string& network);
// The MTU of the engine's default bridge, or 0 when it says none.
int32_t DefaultNetworkMTU(const base::Context& ctx, const std::string& program);
// host:port of the API server of the endpoint node: its published-port label, else its first
// binding of 6443/tcp.
base::Result<std::string> APIServerEndpointOf(const std::string& program, const std::string& node);

// Whether program -v prints one line that begins with prefix.
bool AnswersVersion(const std::string& program, const std::string& prefix);
// The distinct values of the cluster label on the containers of program.
base::Result<std::vector<std::string>> ListClustersByLabel(const std::string& program);
// The node of the cluster that the API server is reached through; failure wraps the choice's error.
base::Result<nodes::NodePtr> EndpointNode(providers::Provider& provider, const std::string& cluster,
                                          const char* failure);
// name:6443 as the other nodes reach the API server on the node.
std::string InternalEndpoint(const std::string& node);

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
