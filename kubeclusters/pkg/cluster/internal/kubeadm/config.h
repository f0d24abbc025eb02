// The kubeadm configuration file of one node: the cluster, init, join, kubelet and kube-proxy
// documents, written by the YAML emitter so that no value (a label, a feature gate, a subnet)
// can add a key or a document, and the pin of the cluster's certificate authority that a
// joining node's document receives once kubeadm init has made it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::kubeclusters::pkg::cluster::internal::kubeadm {

// The port the API server listens on inside a node.
inline constexpr int32_t APIServerInternalPort = 6443;
// The bootstrap token's form: six characters, a dot, sixteen characters.
inline constexpr const char* TokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

struct FeatureGate {
  std::string Name;
  bool Value = false;
};

struct DerivedConfigData {
  std::string AdvertiseAddress;
  std::vector<FeatureGate> SortedFeatureGates;
  std::string FeatureGatesString;
  std::string RuntimeConfigString;
  std::map<std::string, bool> KubeadmFeatureGates;
  bool IPv6 = false;
  std::string CgroupDriver;
  std::vector<std::string> JoinSkipPhases;
  std::vector<std::string> InitSkipPhases;
};

struct ConfigData {
  std::string ClusterName;
  std::string KubernetesVersion;
  std::string ControlPlaneEndpoint;
  int32_t APIBindPort = APIServerInternalPort;
  std::string APIServerAddress;
  std::string NodeProvider;
  bool ControlPlane = false;
  std::string NodeAddress;
  std::string NodeName;
  std::string Token;
  std::string KubeProxyMode;
  std::string PodSubnet;
  std::string ServiceSubnet;
  std::map<std::string, bool> FeatureGates;
  std::map<std::string, std::string> RuntimeConfig;
  std::string IPFamily;
  std::string NodeLabels;
  bool RootlessProvider = false;
  DerivedConfigData Derived;

  void Derive();
};

// The documents for one node, separated by "---" lines. The caller's data is not changed.
base::Result<std::string> Config(const ConfigData& data);

// "sha256:" and the hexadecimal SHA-256 of the certificate's DER public-key information.
base::Result<std::string> CACertHash(const std::string& pem);

// A rendered (and patched) file with the pin added to its join document's discovery; the
// other documents are kept as they were written.
base::Result<std::string> AddCACertHash(const std::string& file, const std::string& pin);

// A fresh bootstrap token from the system's secure random source.
base::Result<std::string> NewToken();

}  // namespace norvak::kubeclusters::pkg::cluster::internal::kubeadm
