// Nodes picked out of a cluster's node list by role, and small files moved into and between
// nodes. Every selection asks each node's role again: nothing is cached.
#pragma once

#include <string>

#include "kubeclusters/pkg/cluster/nodes/types.h"

namespace norvak::kubeclusters::pkg::cluster::nodeutils {

using nodes::NodePtr;
using nodes::Nodes;

inline constexpr const char* ControlPlaneRole = "control-plane";
inline constexpr const char* WorkerRole = "worker";
inline constexpr const char* ExternalLoadBalancerRole = "external-load-balancer";

base::Result<Nodes> SelectNodesByRole(const Nodes& all, const std::string& role);
base::Result<Nodes> InternalNodes(const Nodes& all);
// Null without an error when there is none.
base::Result<NodePtr> ExternalLoadBalancerNode(const Nodes& all);
// Sorted by name.
base::Result<Nodes> ControlPlaneNodes(const Nodes& all);
base::Result<NodePtr> BootstrapControlPlaneNode(const Nodes& all);
base::Result<Nodes> SecondaryControlPlaneNodes(const Nodes& all);
base::Result<NodePtr> APIServerEndpointNode(const Nodes& all);

// The node image's Kubernetes version, the one line of /kubox/version as written.
base::Result<std::string> KubeVersion(nodes::Node& node);
base::Error WriteFile(nodes::Node& node, const std::string& path, const std::string& content);
base::Error CopyNodeToNode(nodes::Node& from, nodes::Node& to, const std::string& path);

}  // namespace norvak::kubeclusters::pkg::cluster::nodeutils
