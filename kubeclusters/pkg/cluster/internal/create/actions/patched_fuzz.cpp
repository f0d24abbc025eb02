// A node's rendered kubeadm documents with the user's patches: a merge patch for every document
// and, after a NUL, JSON 6902 operations on the init document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/cluster/internal/create/actions/actions.h"
#include "kubeclusters/pkg/cluster/internal/kubeadm/config.h"
#include "kubeclusters/pkg/internal/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ns = norvak::kubeclusters::pkg::cluster::internal;
  static const std::string rendered = [] {
    ns::kubeadm::ConfigData d;
    d.ClusterName = "desktop";
    d.KubernetesVersion = "v1.30.2";
    d.ControlPlaneEndpoint = "desktop-control-plane:6443";
    d.NodeAddress = "10.89.0.2";
    d.NodeName = "desktop-control-plane";
    d.Token = "abcdef.0123456789abcdef";
    d.KubeProxyMode = "iptables";
    d.FeatureGates = {{"A", true}};
    auto text = ns::kubeadm::Config(d);
    if (!text.ok()) std::abort();
    return *text;
  }();
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  ns::create::actions::config::Cluster cluster;
  cluster.KubeadmConfigPatches.push_back(in.substr(0, nul));
  if (nul != std::string::npos) {
    cluster.KubeadmConfigPatchesJSON6902.push_back({.Kind = "InitConfiguration", .Patch = in.substr(nul + 1)});
  }
  ns::create::actions::config::Node node;
  auto out = ns::create::actions::PatchKubeadmConfig(rendered, cluster, node);
  if (!out.ok()) return 0;
  // What the node receives reads back as documents.
  if (!norvak::kubeclusters::pkg::internal::patch::KubeYAML(*out, {}, {}).ok()) std::abort();
  return 0;
}
