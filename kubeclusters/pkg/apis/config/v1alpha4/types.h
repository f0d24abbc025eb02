// The public, versioned description of a cluster whose nodes are containers, as a caller builds
// it in memory or writes it as a YAML document. Every value owns its lists and maps, so a copy
// is a deep copy and shares nothing with its source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvak::kubeclusters::pkg::apis::config::v1alpha4 {

using NodeRole = std::string;
inline constexpr const char* ControlPlaneRole = "control-plane";
inline constexpr const char* WorkerRole = "worker";

using ClusterIPFamily = std::string;
inline constexpr const char* IPv4Family = "ipv4";
inline constexpr const char* IPv6Family = "ipv6";
inline constexpr const char* DualStackFamily = "dual";

using ProxyMode = std::string;
inline constexpr const char* IPTablesProxyMode = "iptables";
inline constexpr const char* NFTablesProxyMode = "nftables";
inline constexpr const char* IPVSProxyMode = "ipvs";
inline constexpr const char* NoneProxyMode = "none";

using MountPropagation = std::string;
inline constexpr const char* MountPropagationNone = "None";
inline constexpr const char* MountPropagationHostToContainer = "HostToContainer";
inline constexpr const char* MountPropagationBidirectional = "Bidirectional";

using PortMappingProtocol = std::string;
inline constexpr const char* PortMappingProtocolTCP = "TCP";
inline constexpr const char* PortMappingProtocolUDP = "UDP";
inline constexpr const char* PortMappingProtocolSCTP = "SCTP";

// The reference carries both a tag and a digest. A container runtime pulls by the digest, so
// changing the tag alone would still give the old image; change the two together.
inline constexpr const char* DefaultImage =
    "kubox/node:v1.30.2@sha256:ecfe5841b9bee4fe9690f49c118c33629fa345e3350a0c67a5a34482a99d6bba";
inline constexpr const char* ClusterKind = "Cluster";
inline constexpr const char* APIVersion = "kubox.norvak.io/v1alpha4";

struct TypeMeta {
  std::string Kind;
  std::string APIVersion;
};

struct Mount {
  std::string ContainerPath;
  std::string HostPath;
  bool Readonly = false;
  bool SelinuxRelabel = false;
  MountPropagation Propagation;
};

struct PortMapping {
  int32_t ContainerPort = 0;
  int32_t HostPort = 0;
  std::string ListenAddress;
  PortMappingProtocol Protocol;
};

// Group, Version and Kind address the object to change, and Patch holds the JSON patch operations
// as text.
struct PatchJSON6902 {
  std::string Group;
  std::string Version;
  std::string Kind;
  std::string Patch;
};

// A Node left blank is usable after SetDefaultsNode, which turns an empty Role into
// "control-plane" and an empty Image into DefaultImage. A worker must therefore name its role.
struct Node {
  NodeRole Role;
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::vector<Mount> ExtraMounts;
  std::vector<PortMapping> ExtraPortMappings;
  std::vector<std::string> KubeadmConfigPatches;
  std::vector<PatchJSON6902> KubeadmConfigPatchesJSON6902;
};

struct Networking {
  ClusterIPFamily IPFamily;
  // Zero stays zero: the defaulting below does not touch the port.
  int32_t APIServerPort = 0;
  std::string APIServerAddress;
  std::string PodSubnet;
  std::string ServiceSubnet;
  bool DisableDefaultCNI = false;
  ProxyMode KubeProxyMode;
  // Absent and empty are different: an empty list still reaches the nodes.
  std::optional<std::vector<std::string>> DNSSearch;
};

struct Cluster {
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // the struct.
  v1alpha4::TypeMeta TypeMeta;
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

void SetDefaultsNode(Node& node);
void SetDefaultsCluster(Cluster& cluster);

// The defaults both forms of the cluster share (every one but the name).
template <typename C>
void setDefaultsClusterFields(C& c) {
  // An empty list becomes a single control-plane node. A list that holds only workers is left as
  // it is, with no control plane added.
  if (c.Nodes.empty()) c.Nodes.push_back(Node{.Role = ControlPlaneRole, .Image = DefaultImage});
  for (auto& n : c.Nodes) SetDefaultsNode(n);
  auto& net = c.Networking;
  // The family is settled first because the address and both subnets below are chosen from it.
  // Only empty fields are written, so running the defaults twice changes nothing.
  if (net.IPFamily.empty()) net.IPFamily = IPv4Family;
  // Dual stack takes the IPv4 loopback here; only "ipv6" gives "::1".
  if (net.APIServerAddress.empty()) net.APIServerAddress = net.IPFamily == IPv6Family ? "::1" : "127.0.0.1";
  if (net.PodSubnet.empty()) {
    net.PodSubnet = net.IPFamily == IPv6Family        ? "fd00:10:244::/56"
                    : net.IPFamily == DualStackFamily ? "10.244.0.0/16,fd00:10:244::/56"
                                                      : "10.244.0.0/16";
  }
  if (net.ServiceSubnet.empty()) {
    net.ServiceSubnet = net.IPFamily == IPv6Family        ? "fd00:10:96::/112"
                        : net.IPFamily == DualStackFamily ? "10.96.0.0/16,fd00:10:96::/112"
                                                          : "10.96.0.0/16";
  }
  if (net.KubeProxyMode.empty()) net.KubeProxyMode = IPTablesProxyMode;
}

}  // namespace norvak::kubeclusters::pkg::apis::config::v1alpha4
