/*
 * Takes the cluster's kubeconfig entries out first and deletes its nodes second. A failed node
 * listing stops it before anything is changed, while a kubeconfig error is logged, held and
 * returned once the nodes are gone.
 */
#include "kubeclusters/pkg/cluster/internal/deletecluster/delete.h"

#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::deletecluster {

base::Error Cluster(log::Logger& logger, providers::Provider& p, const std::string& name, const std::string& explicitKubeconfigPath) {
  auto n = p.ListNodes(name);
  if (!n.ok()) return errors::Wrap(n.error(), "error listing nodes");
  base::Error kerr = kubeconfig::RemoveKubox(name, explicitKubeconfigPath);
  if (kerr) logger.Errorf("failed to update kubeconfig: %v", kerr);
  if (!n->empty()) {
    // This error replaces a held kubeconfig error, which has been logged already.
    if (auto err = p.DeleteNodes(*n)) return err;
    std::vector<std::string> names;
    for (const auto& node : *n) names.push_back(node->String());
    logger.V(0).Infof("Deleted nodes: %q", names);
  }
  return kerr;
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::deletecluster
