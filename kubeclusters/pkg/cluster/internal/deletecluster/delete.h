// A cluster taken away: its entries out of the user's kubeconfig files, its node containers
// deleted. A broken kubeconfig never keeps containers alive.
#pragma once

#include <string>

#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::deletecluster {

base::Error Cluster(log::Logger& logger, providers::Provider& p, const std::string& name, const std::string& explicitKubeconfigPath);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::deletecluster
