/*
 * Fills empty node fields with the default image and control-plane role, and hands cluster
 * defaulting to the shared template.
 */
#include "kubeclusters/pkg/apis/config/v1alpha4/types.h"

namespace norvak::kubeclusters::pkg::apis::config::v1alpha4 {

void SetDefaultsNode(Node& node) {
  if (node.Image.empty()) node.Image = DefaultImage;
  if (node.Role.empty()) node.Role = ControlPlaneRole;
}

void SetDefaultsCluster(Cluster& cluster) { setDefaultsClusterFields(cluster); }

}  // namespace norvak::kubeclusters::pkg::apis::config::v1alpha4
