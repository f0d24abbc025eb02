// A cluster's credentials: the administrator kubeconfig of its control-plane node, renamed to
// the cluster's key ("norvak-<cluster>") and merged into the user's kubeconfig, or taken out of
// the user's files again. The user's files are written through the Kubernetes manager's
// kubeconfig writer: under the file's lock, whole, through a temporary file and a rename.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "kubeclusters/pkg/cluster/internal/providers/provider.h"

namespace YAML {
class Node;
}

namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig {

// One kubeconfig document; keys it does not name are kept.
struct Config {
  std::shared_ptr<YAML::Node> doc;
};

std::string KeyForCluster(const std::string& cluster);

base::Result<std::string> Get(providers::Provider& p, const std::string& cluster, bool external);
base::Error Export(providers::Provider& p, const std::string& cluster, const std::string& explicitPath, bool external);
base::Error RemoveKubox(const std::string& cluster, const std::string& explicitPath);

base::Result<Config> KuboxFromRawKubeadm(const std::string& raw, const std::string& cluster, const std::string& server);
base::Error WriteMerged(const Config& cfg, const std::string& explicitPath);
base::Result<std::string> Encode(const Config& cfg);

// The kubeconfig files in use: the explicit path, else KUBECONFIG's list, else ~/.kube/config.
std::vector<std::string> FilesInUse(const std::string& explicitPath);
// Of those, the one a merge writes into.
std::string MergeTarget(const std::vector<std::string>& files);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig
