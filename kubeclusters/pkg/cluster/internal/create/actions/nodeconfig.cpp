// Every Kubernetes node's /kubox/kubeadm.conf, and its containerd configuration patched.
#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/create/actions/actions.h"
#include "kubeclusters/pkg/cluster/internal/kubeadm/config.h"
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/exec/exec.h"
#include "kubeclusters/pkg/internal/patch/patch.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create::actions {
namespace {

// Completes the shared data for one node and returns its finished kubeadm file. The data comes by
// value, so filling in the version, address, labels and role here does not reach the other nodes,
// whose files are built at the same time.
base::Result<std::string> nodeConfigText(ActionContext& ctx, nodes::Node& node, kubeadm::ConfigData data) {
  auto kubeVersion = nodeutils::KubeVersion(node);
  if (!kubeVersion.ok()) return errors::Wrap(kubeVersion.error(), "failed to get kubernetes version from node");
  data.KubernetesVersion = *kubeVersion;

  const config::Node* entry = nullptr;
  auto namer = providers::common::MakeNodeNamer(ctx.Config.Name);
  // Finds the configuration entry behind a running node by comparing name endings. One namer
  // serves the whole loop and is asked once per entry, in the configuration's order. The loop does
  // not stop at a match, so the last matching entry wins. The pointer refers into the context's
  // configuration and owns nothing.
  for (const auto& n : ctx.Config.Nodes) {
    if (node.String().ends_with(namer(n.Role))) entry = &n;
  }
  if (!entry) return errors::Errorf("failed to match node %q to config", node.String());

  auto ip = node.IP();
  if (!ip.ok()) return errors::Wrap(ip.error(), "failed to get IP for node");
  data.NodeAddress = ip->IPv4;
  const std::string& family = ctx.Config.Networking.IPFamily;
  if (family == config::IPv6Family || family == config::DualStackFamily) {
    // Checked before rendering, so a container network without IPv6 gives an error that names the
    // node and provider instead of a kubeadm file with an empty address.
    if (!config::IsIP(ip->IPv6)) {
      return errors::Errorf("failed to get IPv6 address for node %s; is %s configured to use IPv6 correctly?", node.String(),
                            ctx.Provider.String());
    }
    data.NodeAddress = ip->IPv6;
    if (family == config::DualStackFamily) {
      const std::string& subnets = ctx.Config.Networking.ServiceSubnet;
      const std::string primary = subnets.substr(0, subnets.find(','));
      auto v4 = config::CIDRIsIPv4(primary);
      if (!v4.ok()) return errors::Errorf("failed to parse primary Service Subnet %s (%s): %w", primary, subnets, v4.error());
      data.NodeAddress = *v4 ? ip->IPv4 + "," + ip->IPv6 : ip->IPv6 + "," + ip->IPv4;
    }
  }
  std::vector<std::string> labels;
  // The map iterates in key order, so the same labels give the same text each time: a=1 and b=2
  // become "a=1,b=2". No labels give an empty string.
  for (const auto& [k, v] : entry->Labels) labels.push_back(k + "=" + v);
  data.NodeLabels = base::Join(labels, ",");
  // Replaces the true that the shared data starts with, so workers are rendered as workers.
  data.ControlPlane = entry->Role == config::ControlPlaneRole;

  auto rendered = kubeadm::Config(data);
  if (!rendered.ok()) return rendered.error();
  return PatchKubeadmConfig(*rendered, ctx.Config, *entry);
}

// Reads the node's containerd file, applies the merge patches and the JSON patches in one call,
// and writes it back before the restart, since containerd reads the file at start. In the shell
// line, "! pgrep" succeeds when no containerd is found and ends the command there; otherwise the
// result is that of the restart.
base::Error patchContainerd(ActionContext& ctx, nodes::Node& node) {
  exec::Buffer current;
  auto cat = node.Command("cat", {"/etc/containerd/config.toml"});
  cat->SetStdout(&current);
  if (auto err = cat->Run()) return errors::Wrap(err, "failed to read containerd config from node");
  auto patched = pkg::internal::patch::TOML(current.String(), ctx.Config.ContainerdConfigPatches,
                                            ctx.Config.ContainerdConfigPatchesJSON6902);
  if (!patched.ok()) return errors::Wrap(patched.error(), "failed to patch containerd config");
  if (auto err = nodeutils::WriteFile(node, "/etc/containerd/config.toml", *patched)) {
    return errors::Wrap(err, "failed to write patched containerd config");
  }
  // containerd is restarted only where it runs.
  if (auto err = node.Command("bash", {"-c", "! pgrep --exact containerd || systemctl restart containerd"})->Run()) {
    return errors::Wrap(err, "failed to restart containerd after patching config");
  }
  return {};
}

// Writes the kubeadm file of every Kubernetes node and then, if asked, patches containerd on each.
// KubeadmInit and KubeadmJoin both start from the files written here.
class Config : public Action {
 public:
  base::Error Execute(ActionContext& ctx) override {
    ctx.Status.Start("Writing configuration \U0001F4DC");
    base::Error err = run(ctx);
    ctx.Status.End(!err);
    return err;
  }

 private:
  base::Error run(ActionContext& ctx) {
    auto info = ctx.Provider.Info();
    if (!info.ok()) return info.error();
    auto all = ctx.Nodes();
    if (!all.ok()) return all.error();
    auto endpoint = ctx.Provider.GetAPIServerInternalEndpoint(ctx.Config.Name);
    if (!endpoint.ok()) return endpoint.error();
    // Made once, outside the tasks, because all the files must carry the same token: a joining
    // node presents the one that init registered.
    auto token = kubeadm::NewToken();
    if (!token.ok()) return token.error();
    kubeadm::ConfigData shared;
    shared.NodeProvider = ctx.Provider.String();
    shared.ClusterName = ctx.Config.Name;
    shared.ControlPlaneEndpoint = *endpoint;
    shared.APIBindPort = kubeadm::APIServerInternalPort;
    shared.APIServerAddress = ctx.Config.Networking.APIServerAddress;
    shared.Token = *token;
    shared.PodSubnet = ctx.Config.Networking.PodSubnet;
    shared.ServiceSubnet = ctx.Config.Networking.ServiceSubnet;
    shared.KubeProxyMode = ctx.Config.Networking.KubeProxyMode;
    shared.IPFamily = ctx.Config.Networking.IPFamily;
    shared.FeatureGates = ctx.Config.FeatureGates;
    shared.RuntimeConfig = ctx.Config.RuntimeConfig;
    shared.ControlPlane = true;
    shared.RootlessProvider = info->Rootless;

    auto kube = nodeutils::InternalNodes(*all);
    if (!kube.ok()) return kube.error();
    std::vector<errors::Task> writes;
    for (const auto& node : *kube) {
      // Each task captures its own copy of the shared data and copies it again to set the node's
      // name, since a capture by value is read-only inside the lambda. The concurrent tasks
      // therefore write to no common data.
      writes.push_back([&ctx, node, shared]() -> base::Error {
        kubeadm::ConfigData data = shared;
        data.NodeName = node->String();
        auto text = nodeConfigText(ctx, *node, data);
        if (!text.ok()) return errors::Wrap(text.error(), "failed to generate kubeadm config content");
        ctx.Logger.V(2).Infof("Using the following kubeadm config for node %s:\n%s", node->String(), *text);
        if (auto err = nodeutils::WriteFile(*node, KubeadmConfigPath, *text)) {
          return errors::Wrap(err, "failed to copy kubeadm config to node");
        }
        return {};
      });
    }
    // An error from any write ends the step here, before a containerd file is changed.
    if (auto err = errors::FirstErrorConcurrent(std::move(writes))) return err;

    // Without patches containerd is neither rewritten nor restarted.
    if (ctx.Config.ContainerdConfigPatches.empty() && ctx.Config.ContainerdConfigPatchesJSON6902.empty()) return {};
    std::vector<errors::Task> patches;
    for (const auto& node : *kube) {
      patches.push_back([&ctx, node]() { return patchContainerd(ctx, *node); });
    }
    return errors::FirstErrorConcurrent(std::move(patches));
  }
};

}  // namespace

base::Result<std::string> PatchKubeadmConfig(const std::string& rendered, const config::Cluster& cluster,
                                             const config::Node& node) {
  std::string text = rendered;
  // Cluster patches go first, so the node's patches work on their result and win where both set
  // the same field. With both lists empty a round is skipped and the text does not pass through
  // the patcher at all.
  if (!cluster.KubeadmConfigPatches.empty() || !cluster.KubeadmConfigPatchesJSON6902.empty()) {
    auto patched = pkg::internal::patch::KubeYAML(text, cluster.KubeadmConfigPatches, cluster.KubeadmConfigPatchesJSON6902);
    if (!patched.ok()) return patched.error();
    text = *patched;
  }
  if (!node.KubeadmConfigPatches.empty() || !node.KubeadmConfigPatchesJSON6902.empty()) {
    auto patched = pkg::internal::patch::KubeYAML(text, node.KubeadmConfigPatches, node.KubeadmConfigPatchesJSON6902);
    if (!patched.ok()) return patched.error();
    text = *patched;
  }
  // Removed last, because patches may address the documents by this name. The match is on the
  // exact two lines: a metadata block that a patch has given another name, or another key ahead of
  // the name, stays in the file.
  return base::ReplaceAll(text, "metadata:\n  name: config\n", "");
}

ActionPtr NewConfig() { return std::make_unique<Config>(); }

}  // namespace norvak::kubeclusters::pkg::cluster::internal::create::actions
