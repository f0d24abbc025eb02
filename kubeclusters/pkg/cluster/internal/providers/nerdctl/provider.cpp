/*
 * Runs cluster nodes as containers by calling the nerdctl or finch command line. Provision checks
 * the images, ensures the network, and then hands argument builders to PlanCreation and runs the
 * tasks it returns in order. Later calls find the nodes again through the cluster label that
 * commonArgs puts on the containers, so the engine, not this object, holds the state of a cluster.
 * Parsing, port and mount arguments and error classification come from the norvak provider's
 * helpers.
 */
#include "kubeclusters/pkg/cluster/internal/providers/nerdctl/provider.h"

#include <set>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::nerdctl {
namespace {

namespace config = pkg::internal::apis::config;
using Args = std::vector<std::string>;
using norvak::kClusterLabelKey;
using norvak::kNodeRoleLabelKey;

base::Result<ProviderInfo> engineInfo(const base::Context& ctx, const std::string& program) {
  auto cmd = exec::CommandContext(ctx, program, {"info", "--format", "{{json .}}"});
  auto [out, err] = exec::Output(*cmd);
  if (err) return errors::Wrap(err, "failed to get nerdctl info");
  return norvak::ParseInfo(out);
}

// The result carries a value on each path, which is why EnsureNetwork dereferences it without a
// check. The name is compared as a prefix because the printed line may end in a newline.
base::Result<bool> networkExists(const base::Context& ctx, const std::string& program, const std::string& name) {
  auto cmd = exec::CommandContext(ctx, program, {"network", "inspect", name, "--format={{.Name}}"});
  auto [out, err] = exec::Output(*cmd);
  // A failing inspection is a network that is not there, never a failure of the step.
  return !err && out.starts_with(name);
}

// An mtu of 0 and an empty subnet each leave their options out: "kubox" with neither gives
// "network create -d=bridge kubox". The name is positional and goes last.
base::Error createNetwork(const base::Context& ctx, const std::string& program, const std::string& name,
                          const std::string& subnet, int32_t mtu) {
  Args args{"network", "create", "-d=bridge"};
  if (mtu > 0) args.insert(args.end(), {"-o", base::Sprintf("%s=%d", norvak::kMTUOption, mtu)});
  if (!subnet.empty()) args.insert(args.end(), {"--ipv6", "--subnet", subnet});
  args.push_back(name);
  return exec::CommandContext(ctx, program, args)->Run();
}

// These arguments are shared by the nodes and the load balancer. The subnet query is passed as a
// callback, so it runs when ProxyEnv asks for it, and it needs the network that Provision has
// ensured before. A failed proxy setup ends the call, while a failed engine query just leaves out
// the fuse device.
base::Result<Args> commonArgs(const base::Context& ctx, const std::string& program, const config::Cluster& cfg,
                              const std::vector<std::string>& names) {
  Args args{"--detach", "--tty", "--label", base::Sprintf("%s=%s", kClusterLabelKey, cfg.Name), "--net", kNetwork,
            "--restart=on-failure:1", "--init=false"};
  // A container's own network namespace can have IPv6 switched off, and a node must also forward
  // packets between its interfaces for pods to be reached.
  if (config::ClusterHasIPv6(cfg)) {
    args.insert(args.end(), {"--sysctl=net.ipv6.conf.all.disable_ipv6=0", "--sysctl=net.ipv6.conf.all.forwarding=1"});
  }
  auto proxy = norvak::ProxyEnv(cfg, names, [&] { return norvak::NetworkSubnets(ctx, program, kNetwork); });
  if (!proxy.ok()) return errors::Wrap(proxy.error(), "proxy setup error");
  for (const auto& [k, v] : *proxy) args.insert(args.end(), {"-e", k + "=" + v});
  // Asked afresh: the provider's record may be older than the engine.
  if (auto info = engineInfo(ctx, program); info.ok() && info->Rootless) args.insert(args.end(), {"--device", "/dev/fuse"});
  // The test is for presence, not content: a list that is set but empty still passes the variable
  // with an empty value. The entries "a" and "b" become "a b".
  if (cfg.Networking.DNSSearch) args.insert(args.end(), {"-e", "KUBOX_DNS_SEARCH=" + base::Join(*cfg.Networking.DNSSearch, " ")});
  return args;
}

// Builds the options for one node. The image must come last, because what follows it on the
// command line is taken as the container's command.
base::Result<Args> runArgsForNode(const config::Node& node, const std::string& family, const std::string& name, const Args& common) {
  // "--volume /var" names no source, so the engine makes an anonymous volume, which the "-v" of
  // the final rm in DeleteNodes removes. The last "-e" has a name without a value, which passes on
  // the variable from the calling environment.
  Args args{"--hostname", name, "--label", base::Sprintf("%s=%s", kNodeRoleLabelKey, node.Role), "--privileged",
            "--security-opt", "seccomp=unconfined", "--security-opt", "apparmor=unconfined", "--tmpfs", "/tmp",
            "--tmpfs", "/run", "--volume", "/var", "--volume", "/lib/modules:/lib/modules:ro", "-e",
            "KUBOX_EXPERIMENTAL_CONTAINERD_SNAPSHOTTER"};
  args.insert(args.end(), common.begin(), common.end());
  auto mounts = norvak::GenerateMountBindings(node.ExtraMounts);
  args.insert(args.end(), mounts.begin(), mounts.end());
  auto ports = norvak::GeneratePortMappings(family, node.ExtraPortMappings);
  if (!ports.ok()) return ports.error();
  args.insert(args.end(), ports->begin(), ports->end());
  // kubectl reads this variable, so commands run inside a control-plane node find the admin
  // credentials without a flag.
  if (node.Role == config::ControlPlaneRole) args.insert(args.end(), {"-e", "KUBECONFIG=/etc/kubernetes/admin.conf"});
  args.push_back(node.Image);
  return args;
}

// Unlike a node, the load balancer gets no privileges, mounts or volumes of its own here. It
// publishes container port 6443 on the configured API server address and port, so clients on the
// host reach the control planes through it.
base::Result<Args> runArgsForLoadBalancer(const config::Cluster& cfg, const std::string& name, const Args& common) {
  Args args{"--hostname", name, "--label", base::Sprintf("%s=%s", kNodeRoleLabelKey, nodeutils::ExternalLoadBalancerRole)};
  args.insert(args.end(), common.begin(), common.end());
  auto ports = norvak::GeneratePortMappings(cfg.Networking.IPFamily,
                                            {config::PortMapping{.ContainerPort = 6443,
                                                                 .HostPort = cfg.Networking.APIServerPort,
                                                                 .ListenAddress = cfg.Networking.APIServerAddress}});
  if (!ports.ok()) return ports.error();
  args.insert(args.end(), ports->begin(), ports->end());
  args.push_back(norvak::kLoadBalancerImage);
  return args;
}

// The logger is held by reference and must outlive the provider. Nothing here takes a lock, so the
// first Info calls must not run at the same time from several threads.
class Provider : public providers::Provider {
 public:
  Provider(log::Logger& logger, std::string binaryName) : logger_(logger), binaryName_(std::move(binaryName)) {}

  std::string String() const override { return "nerdctl"; }
  const std::string& Binary() const { return binaryName_; }

  base::Result<std::vector<std::string>> ListClusters() override { return norvak::ListClustersByLabel(binaryName_); }

  // "-a" includes stopped containers, so a cluster that is down can still be listed and deleted.
  // No output gives an empty list, not an error.
  base::Result<nodes::Nodes> ListNodes(const std::string& cluster) override {
    auto cmd = exec::Command(binaryName_, {"ps", "-a", "--filter", base::Sprintf("label=%s=%s", kClusterLabelKey, cluster),
                                           "--format", "{{.Names}}"});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to list nodes");
    nodes::Nodes out;
    for (const auto& l : lines) {
      if (!l.empty()) out.push_back(norvak::NewNode(l, binaryName_));
    }
    return out;
  }

  // The order matters. The restart policy goes first so that the engine does not bring a stopped
  // node back, and the wait lets the nodes exit before they are removed. An empty list returns
  // early, as these commands need at least one name.
  base::Error DeleteNodes(const nodes::Nodes& ns) override {
    if (ns.empty()) return {};
    struct Step {
      Args args;
      const char* failure;
    } steps[] = {{{"update", "--restart=no"}, "failed to update restart policy to 'no'"},
                 {{"stop"}, "failed to stop nodes"},
                 {{"wait"}, "failed to wait for node exit"},
                 {{"rm", "-f", "-v"}, "failed to delete nodes"}};
    // Each step is a single command for all the nodes. The first failing step ends the deletion,
    // so when "stop" fails neither "wait" nor "rm" is run.
    for (auto& step : steps) {
      for (const auto& n : ns) step.args.push_back(n->String());
      if (auto err = exec::Command(binaryName_, step.args)->Run()) return errors::Wrap(err, step.failure);
    }
    return {};
  }

  base::Result<std::string> GetAPIServerEndpoint(const std::string& cluster) override {
    auto node = norvak::EndpointNode(*this, cluster, "failed to get api server endpoint");
    if (!node.ok()) return node.error();
    return norvak::APIServerEndpointOf(binaryName_, (*node)->String());
  }

  base::Result<std::string> GetAPIServerInternalEndpoint(const std::string& cluster) override {
    auto node = norvak::EndpointNode(*this, cluster, "failed to get api server endpoint");
    if (!node.ok()) return node.error();
    // The node is looked up as for the host's endpoint, but the address is built from its name
    // alone rather than from a published port.
    return norvak::InternalEndpoint((*node)->String());
  }

  // Only a successful answer is cached, so a failed query is tried again on the next call. Once
  // cached the answer is not refreshed, which is why commonArgs asks the engine itself.
  base::Result<ProviderInfo> Info() override {
    if (info_) return *info_;
    auto info = engineInfo(base::Context::Background(), binaryName_);
    if (!info.ok()) return info.error();
    info_ = *info;
    return *info;
  }

  base::Error Provision(const base::Context& ctx, pkg::internal::cli::Status& status, const config::Cluster& cfg) override {
    // The set drops repeated images: three nodes with the same image lead to one check and at most
    // one pull sequence.
    std::set<std::string> images;
    for (const auto& n : cfg.Nodes) images.insert(n.Image);
    for (const auto& image : images) {
      // The status line leaves out the digest, so "kubox/node:v1@sha256:ab" shows as
      // "kubox/node:v1". Without a digest find returns npos, and substr then keeps the whole name.
      status.Start(base::Sprintf("Ensuring node image (%s) \U0001F5BC", image.substr(0, image.find("@sha256:"))));
      if (auto err = norvak::PullIfNotPresent(ctx, logger_, binaryName_, image)) {
        status.End(false);
        return err;
      }
    }
    if (auto err = EnsureNetwork(ctx, binaryName_, kNetwork)) return errors::Wrap(err, "failed to ensure nerdctl network");
    std::string boxes;
    for (size_t i = 0; i < cfg.Nodes.size(); ++i) boxes += "\U0001F4E6 ";
    status.Start(base::Sprintf("Preparing nodes %s", boxes));
    // The callback captures locals by reference. This holds because the tasks are run before
    // Provision returns.
    norvak::CreationPlan plan{
        .program = binaryName_,
        .commonArgs = [&](const std::vector<std::string>& names) { return commonArgs(ctx, binaryName_, cfg, names); },
        .nodeArgs = runArgsForNode,
        .loadBalancerArgs = runArgsForLoadBalancer};
    auto tasks = norvak::PlanCreation(ctx, cfg, plan);
    // A planning error takes the place of a task error and keeps the loop from running, so both
    // end in the same failed status. Nodes made before a failure are left in place by this
    // function.
    base::Error err = tasks.ok() ? base::Error() : tasks.error();
    // One after another: the first failure leaves the later nodes uncreated.
    for (size_t i = 0; !err && tasks.ok() && i < tasks->size(); ++i) err = (*tasks)[i]();
    status.End(!err);
    return err;
  }

  base::Error CollectLogs(const std::string& dir, const nodes::Nodes& ns) override {
    return norvak::CollectProviderLogs(logger_, binaryName_, "norvak-info.txt", dir, ns);
  }

 private:
  log::Logger& logger_;
  std::string binaryName_;
  std::optional<ProviderInfo> info_;
};

}  // namespace

std::unique_ptr<providers::Provider> NewProvider(log::Logger& logger, const std::string& binaryName) {
  std::string program = binaryName;
  if (program.empty()) program = !base::LookPath("nerdctl").ok() && base::LookPath("finch").ok() ? "finch" : "nerdctl";
  return std::make_unique<Provider>(logger, program);
}

// A provider of another type fails the cast and gives an empty string.
std::string Binary(const providers::Provider& provider) {
  auto* p = dynamic_cast<const Provider*>(&provider);
  return p ? p->Binary() : std::string();
}

// finch is asked when nerdctl cannot be run, or when its answer is not exactly one line.
bool IsAvailable() {
  auto cmd = exec::Command("nerdctl", {"-v"});
  auto [lines, err] = exec::OutputLines(*cmd);
  // A nerdctl that answers decides, whatever it says.
  if (!err && lines.size() == 1) return lines[0].starts_with("nerdctl version");
  return norvak::AnswersVersion("finch", "finch version");
}

// Safe to repeat: an existing network is a success. Otherwise creation is tried with the subnet of
// attempt 0, and the kind of failure decides between dropping IPv6, trying other subnets and
// giving up.
base::Error EnsureNetwork(const base::Context& ctx, const std::string& program, const std::string& name) {
  if (*networkExists(ctx, program, name)) return {};
  const int32_t mtu = norvak::DefaultNetworkMTU(ctx, program);
  base::Error err = createNetwork(ctx, program, name, norvak::GenerateULASubnetFromName(name, 0), mtu);
  if (!err) return {};
  if (norvak::IsIPv6UnavailableError(err)) return createNetwork(ctx, program, name, "", mtu);
  if (!norvak::IsPoolOverlapError(err)) return err;
  // The subnet depends on just the name and the attempt, so another process making the same
  // network picks the same one. An overlap can therefore mean that the wanted network has just
  // appeared.
  if (*networkExists(ctx, program, name)) return {};
  // With the create above, these four make at most five tries. The network is looked up again
  // after each overlap for the same reason as before.
  for (int32_t attempt = 1; attempt <= 4; ++attempt) {
    err = createNetwork(ctx, program, name, norvak::GenerateULASubnetFromName(name, attempt), mtu);
    if (!err) return {};
    if (!norvak::IsPoolOverlapError(err)) return err;
    if (*networkExists(ctx, program, name)) return {};
  }
  return errors::New("exhausted attempts trying to find a non-overlapping subnet");
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::nerdctl
