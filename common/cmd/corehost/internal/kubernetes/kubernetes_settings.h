// The settings records of the Kubernetes manager. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"

namespace norvak::corehost::kubernetes {

// The cluster the manager runs.
struct kubernetesSettings {
  bool KubernetesEnabled = false;
  std::string KubernetesMode;
  bool ShowKubernetesSystemContainers = false;
  bool UseWindowsContainers = false;
  std::string KubernetesImagesRepository;
  int64_t KubernetesNodesCount = 0;
  std::string KubernetesNodesVersion;
  bool KubernetesDashboardEnabled = false;
};
BOOST_DESCRIBE_STRUCT(kubernetesSettings, (),
                      (KubernetesEnabled, KubernetesMode, ShowKubernetesSystemContainers,
                       UseWindowsContainers, KubernetesImagesRepository, KubernetesNodesCount,
                       KubernetesNodesVersion, KubernetesDashboardEnabled))

// Whether the cluster runs, as the manager reports it.
struct kubernetesStateSettings {
  bool KubernetesRunning = false;
};
BOOST_DESCRIBE_STRUCT(kubernetesStateSettings, (), (KubernetesRunning))

// The VM network the cluster is reached through.
struct networkSettings {
  std::string NetworkType;
  std::string TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(networkSettings, (), (NetworkType, TunnelryCIDR))

}  // namespace norvak::corehost::kubernetes
