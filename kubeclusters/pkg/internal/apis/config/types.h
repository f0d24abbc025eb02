// The unversioned cluster configuration every step of the library reads: the public form's
// records without their document header. Its values own their lists and maps, so a copy is deep.
#pragma once

#include "base/error.h"
#include "base/result.h"
#include "kubeclusters/pkg/apis/config/v1alpha4/types.h"

namespace norvak::kubeclusters::pkg::internal::apis::config {

namespace v1alpha4 = pkg::apis::config::v1alpha4;
using v1alpha4::ClusterIPFamily;
using v1alpha4::Mount;
using v1alpha4::MountPropagation;
using v1alpha4::Networking;
using v1alpha4::Node;
using v1alpha4::NodeRole;
using v1alpha4::PatchJSON6902;
using v1alpha4::PortMapping;
using v1alpha4::PortMappingProtocol;
using v1alpha4::ProxyMode;
using v1alpha4::ControlPlaneRole;
using v1alpha4::WorkerRole;
using v1alpha4::IPv4Family;
using v1alpha4::IPv6Family;
using v1alpha4::DualStackFamily;

struct Cluster {
  std::string Name;
  std::vector<Node> Nodes;
  v1alpha4::Networking Networking;
  std::map<std::string, bool> FeatureGates;
  std::map<std::string, std::string> RuntimeConfig;
  std::vector<std::string> KubeadmConfigPatches;
  std::vector<PatchJSON6902> KubeadmConfigPatchesJSON6902;
  std::vector<std::string> ContainerdConfigPatches;
  std::vector<std::string> ContainerdConfigPatchesJSON6902;
};

inline constexpr const char* DefaultClusterName = "kubox";

// The public value taken over field by field; its header is dropped, no default applied.
Cluster Convertv1alpha4(const v1alpha4::Cluster& in);
void SetDefaultsCluster(Cluster& c);
using v1alpha4::SetDefaultsNode;

// Every problem, in order, as one aggregate; empty when the configuration is sound.
base::Error Validate(const Cluster& c);
base::Error Validate(const Node& n);

bool ClusterHasIPv6(const Cluster& c);
// An address text of either family.
bool IsIP(const std::string& s);
// Whether the subnet's address is IPv4 (also in its IPv4-in-IPv6 form).
base::Result<bool> CIDRIsIPv4(const std::string& cidr);
// More than one control-plane node: the cluster gets a load balancer in front of them.
bool ClusterHasImplicitLoadBalancer(const Cluster& c);

}  // namespace norvak::kubeclusters::pkg::internal::apis::config
