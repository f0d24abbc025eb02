// The node provider of the system's own engine. It does all its work by running the engine's
// command-line program `norvak` (found on the search path) and reading what it prints.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {

inline constexpr const char* kProgram = "norvak";
inline constexpr const char* kClusterLabelKey = "io.norvak.kubox.cluster";
inline constexpr const char* kNodeRoleLabelKey = "io.norvak.kubox.role";
inline constexpr const char* kNamespaceLabel = "io.kubernetes.pod.namespace=kube-system";
inline constexpr const char* kDefaultNetwork = "kubox";
inline constexpr const char* kNetworkOverrideEnv = "KUBOX_EXPERIMENTAL_NORVAK_NETWORK";
// The engine's bridge network options.
inline constexpr const char* kMasqueradeOption = "com.norvak.network.bridge.enable_ip_masquerade";
inline constexpr const char* kMTUOption = "com.norvak.network.driver.mtu";

std::unique_ptr<Provider> NewProvider(log::Logger& logger);
// The nodes' network: kDefaultNetwork unless kNetworkOverrideEnv names another.
std::string NetworkName();
bool IsAvailable();

// The engine's answers, read apart from the runs for the fuzz targets and tests.
base::Result<ProviderInfo> ParseInfo(const std::string& json);
struct NetworkEntry {
  std::string ID;
  size_t Containers = 0;
};
base::Result<std::vector<NetworkEntry>> ParseNetworks(const std::string& json);
// "host<TAB>port" of a port binding as host:port ([host]:port for IPv6).
base::Result<std::string> ParsePortBinding(const std::string& line);
// The storage of DriverStatus's "Backing Filesystem" pair, else driver.
std::string BackingStorage(const std::string& driverStatusJSON, const std::string& driver);

// The node network's derived IPv6 subnet of one attempt.
std::string GenerateULASubnetFromName(const std::string& name, int32_t attempt);
base::Error EnsureNetwork(const base::Context& ctx, const std::string& name);

// Classifiers of the engine's failures, by what it printed.
bool IsIPv6UnavailableError(const base::Error& err);
bool IsPoolOverlapError(const base::Error& err);
bool IsNetworkAlreadyExistsError(const base::Error& err);
bool IsOnlyErrorNoSuchNetwork(const base::Error& err);

// A node container of this engine, or of another engine's command-line program that takes the
// same inspect, exec and logs arguments.
nodes::NodePtr NewNode(const std::string& name, const std::string& program = kProgram);

// The arguments of the run that creates a node and of the one that creates the load balancer.
struct NodeRunPlan {
  std::string Name;
  std::vector<std::string> Args;
};
std::vector<std::string> GenerateMountBindings(const std::vector<pkg::internal::apis::config::Mount>& mounts);
// podman leaves out a host port of 0 and writes the protocol in lower case.
enum class PortStyle { Engine, Podman };
base::Result<std::vector<std::string>> GeneratePortMappings(const std::string& family,
                                                            const std::vector<pkg::internal::apis::config::PortMapping>& ms,
                                                            PortStyle style = PortStyle::Engine);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
