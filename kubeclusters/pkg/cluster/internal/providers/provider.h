// What every node provider does: create a cluster's node containers, find them again by their
// labels, delete them, say where the API server is reached, report the engine's abilities and
// gather logs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "kubeclusters/pkg/cluster/nodes/types.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"
#include "kubeclusters/pkg/internal/cli/status.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers {

struct ProviderInfo {
  bool Rootless = false;
  bool Cgroup2 = false;
  bool SupportsMemoryLimit = false;
  bool SupportsPidsLimit = false;
  bool SupportsCPUShares = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Error CollectLogs(const std::string& dir, const nodes::Nodes& nodes) = 0;
  virtual base::Error DeleteNodes(const nodes::Nodes& nodes) = 0;
  // host:port as the host reaches it.
  virtual base::Result<std::string> GetAPIServerEndpoint(const std::string& cluster) = 0;
  // name:port as the other nodes reach it.
  virtual base::Result<std::string> GetAPIServerInternalEndpoint(const std::string& cluster) = 0;
  virtual base::Result<ProviderInfo> Info() = 0;
  virtual base::Result<std::vector<std::string>> ListClusters() = 0;
  virtual base::Result<nodes::Nodes> ListNodes(const std::string& cluster) = 0;
  // Every command and wait of the provisioning ends with ctx: a cancelled creation stops
  // promptly, with what it made left for the caller's clean-up.
  virtual base::Error Provision(const base::Context& ctx, pkg::internal::cli::Status& status,
                                const pkg::internal::apis::config::Cluster& cfg) = 0;
  virtual std::string String() const = 0;
};

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers
