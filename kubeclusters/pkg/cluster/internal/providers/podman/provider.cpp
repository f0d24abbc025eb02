/*
 * Creates, finds and deletes cluster nodes by running the podman program, and keeps no list of
 * them: labels on containers and volumes are the record that later calls search by. Provisioning
 * checks the version, makes the images and the network available, then hands a plan of argument
 * builders to the shared engine code, which runs one task per container. That order matters,
 * because the common arguments may inspect the network. The class at the end is a thin layer over
 * the free functions, adding a logger and a cache of the engine's information.
 */
#include "kubeclusters/pkg/cluster/internal/providers/podman/provider.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "platform/env.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman {
namespace {

namespace config = pkg::internal::apis::config;
namespace version = pkg::internal::version;
using Args = std::vector<std::string>;
using norvak::kClusterLabelKey;
using norvak::kNodeRoleLabelKey;

// An error that did not come from a program run gives an empty text, which matches none of the
// messages searched for in EnsureNetwork.
std::string outputOf(const base::Error& err) {
  const exec::RunError* r = exec::RunErrorForError(err);
  return r ? r->Output : std::string();
}

// Takes off one newline only; a listing keeps the newlines between its entries.
std::string withoutTrailingNewline(std::string s) {
  if (s.ends_with("\n")) s.pop_back();
  return s;
}

base::Result<version::Version> getPodmanVersion(const base::Context& ctx) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"--version"});
  auto [lines, err] = exec::OutputLines(*cmd);
  if (err) return err;
  return ParseVersion(lines);
}

// Runs before anything is pulled or created, so a podman below 1.8.0 leaves no trace on the host.
base::Error ensureMinVersion(const base::Context& ctx) {
  auto v = getPodmanVersion(ctx);
  if (!v.ok()) return errors::Wrap(v.error(), "failed to check podman version");
  const auto minimum = version::MustParseSemantic("1.8.0");
  if (v->LessThan(minimum)) {
    return errors::Errorf("podman version %q is too old, please upgrade to %q or later", v->String(), minimum.String());
  }
  return {};
}

// Needs two runs, since the version decides how the information is read. A null logger leaves out
// the warning, for callers that want only the facts.
base::Result<ProviderInfo> info(const base::Context& ctx, log::Logger* logger) {
  const Args args{"info", "--format", "json"};
  auto cmd = exec::CommandContext(ctx, kProgram, args);
  auto [out, err] = exec::Output(*cmd);
  if (err) {
    return errors::Wrapf(err, "failed to get podman info (%s %s): %q", kProgram, base::Join(args, " "), outputOf(err));
  }
  auto v = getPodmanVersion(ctx);
  if (!v.ok()) return errors::Wrap(v.error(), "failed to check podman version");
  auto parsed = ParseInfo(out, *v);
  if (!parsed.ok()) return parsed.error();
  // Below 4.0.0 ParseInfo reports the limits as supported without having checked them, which a
  // rootless podman may not bear out; hence the hint to the user.
  if (parsed->Rootless && v->LessThan(version::MustParseSemantic("4.0.0")) && logger) {
    logger->Warn("Cgroup controller detection is not implemented for Podman. If you see cgroup-related errors, you might "
                 "need to set systemd property \"Delegate=yes\", see https://podman.io/docs/rootless");
  }
  return *parsed;
}

// A failed run answers false, so the nodes are made without the mount rather than not at all.
bool mountDevMapper(const base::Context& ctx) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"info", "--format", "json"});
  auto [out, err] = exec::Output(*cmd);
  return !err && NeedsDevMapper(out);
}

// Only a rootless podman gets /dev/fuse. A failure of info counts as not rootless, and the null
// logger keeps the cgroup warning from appearing during creation.
bool mountFuse(const base::Context& ctx) {
  auto i = info(ctx, nullptr);
  return i.ok() && i->Rootless;
}

base::Result<std::vector<std::string>> getSubnets(const base::Context& ctx, const std::string& network) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"network", "inspect", network});
  auto [out, err] = exec::Output(*cmd);
  if (err) return errors::Wrap(err, "failed to get subnets");
  auto subnets = ParseSubnets(out);
  if (!subnets.ok()) return errors::Wrap(subnets.error(), "failed to get subnets");
  return subnets;
}

// Arguments shared by the nodes and the load balancer. The network must exist by now, because
// getSubnets inspects it. A failing proxy setup stops the creation, while failing storage or
// rootless checks merely leave their option out.
base::Result<Args> commonArgs(const base::Context& ctx, const config::Cluster& cfg, const std::string& network,
                              const std::vector<std::string>& names) {
  // ListNodes later finds the containers by this cluster label; a container without it would be
  // neither listed nor deleted. The "container" variable tells systemd that it runs inside a
  // container.
  Args args{"--detach", "--tty", "--net", network, "--label", base::Sprintf("%s=%s", kClusterLabelKey, cfg.Name),
            "-e", "container=podman", "--cgroupns=private"};
  // These settings apply inside the container's own network namespace, not to the host.
  if (config::ClusterHasIPv6(cfg)) {
    args.insert(args.end(), {"--sysctl=net.ipv6.conf.all.disable_ipv6=0", "--sysctl=net.ipv6.conf.all.forwarding=1"});
  }
  // The subnets are handed over as a function, so ProxyEnv decides whether podman is asked for
  // them.
  auto proxy = norvak::ProxyEnv(cfg, names, [&] { return getSubnets(ctx, network); });
  if (!proxy.ok()) return errors::Wrap(proxy.error(), "proxy setup error");
  for (const auto& [k, v] : *proxy) args.insert(args.end(), {"-e", k + "=" + v});
  if (mountDevMapper(ctx)) args.insert(args.end(), {"--volume", "/dev/mapper:/dev/mapper"});
  if (mountFuse(ctx)) args.insert(args.end(), {"--device", "/dev/fuse"});
  // An unset search list adds nothing; a list that is set but empty still adds the variable, with
  // an empty value.
  if (cfg.Networking.DNSSearch) args.insert(args.end(), {"-e", "KUBOX_DNS_SEARCH=" + base::Join(*cfg.Networking.DNSSearch, " ")});
  return args;
}

// The label's key is the node's name, which is how DeleteNodes finds the volume again. podman
// prints the new volume's name, and its newline must go because the name is put into a mount
// argument.
base::Result<std::string> createAnonymousVolume(const base::Context& ctx, const std::string& label) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"volume", "create", "--label", base::Sprintf("%s=true", label)});
  auto [out, err] = exec::Output(*cmd);
  if (err) return err;
  return withoutTrailingNewline(out);
}

// Each call creates a new volume, so it has to be called once per node and not just to look at the
// arguments. Options come first and the image last.
base::Result<Args> runArgsForNode(const base::Context& ctx, const config::Node& node, const std::string& family,
                                  const std::string& name, const Args& common) {
  auto volume = createAnonymousVolume(ctx, name);
  if (!volume.ok()) return volume.error();
  // /var lives on the node's own volume, with suid, exec and dev allowed. The variable without "="
  // makes podman pass on the host's value if there is one.
  Args args{"--hostname", name, "--label", base::Sprintf("%s=%s", kNodeRoleLabelKey, node.Role), "--privileged",
            "--tmpfs", "/tmp", "--tmpfs", "/run", "--volume", base::Sprintf("%s:/var:suid,exec,dev", *volume),
            "--volume", "/lib/modules:/lib/modules:ro", "-e", "KUBOX_EXPERIMENTAL_CONTAINERD_SNAPSHOTTER"};
  args.insert(args.end(), common.begin(), common.end());
  auto mounts = norvak::GenerateMountBindings(node.ExtraMounts);
  args.insert(args.end(), mounts.begin(), mounts.end());
  auto ports = norvak::GeneratePortMappings(family, node.ExtraPortMappings, norvak::PortStyle::Podman);
  if (!ports.ok()) return ports.error();
  args.insert(args.end(), ports->begin(), ports->end());
  // Lets kubectl work inside a control-plane node without further options.
  if (node.Role == config::ControlPlaneRole) args.insert(args.end(), {"-e", "KUBECONFIG=/etc/kubernetes/admin.conf"});
  // podman takes whatever follows the image as the container's command, so no option may be added
  // after this line.
  args.push_back(SanitizeImage(node.Image).Full);
  return args;
}

// Needs neither a volume nor privileges. It publishes 6443 at the API server address and port of
// the cluster's configuration, and like a node it ends with the image.
base::Result<Args> runArgsForLoadBalancer(const config::Cluster& cfg, const std::string& name, const Args& common) {
  Args args{"--hostname", name, "--label", base::Sprintf("%s=%s", kNodeRoleLabelKey, nodeutils::ExternalLoadBalancerRole)};
  args.insert(args.end(), common.begin(), common.end());
  auto ports = norvak::GeneratePortMappings(cfg.Networking.IPFamily,
                                            {config::PortMapping{.ContainerPort = 6443,
                                                                 .HostPort = cfg.Networking.APIServerPort,
                                                                 .ListenAddress = cfg.Networking.APIServerAddress}},
                                            norvak::PortStyle::Podman);
  if (!ports.ok()) return ports.error();
  args.insert(args.end(), ports->begin(), ports->end());
  args.push_back(SanitizeImage(norvak::kLoadBalancerImage).Full);
  return args;
}

// Each step relies on the one before: the version check, the images, the network, then the
// containers. A failure returns at once, and containers already made are not removed here.
base::Error provision(const base::Context& ctx, log::Logger& logger, pkg::internal::cli::Status& status,
                      const config::Cluster& cfg) {
  if (auto err = ensureMinVersion(ctx)) return err;
  // A set, so an image shared by several nodes is ensured once.
  std::set<std::string> images;
  for (const auto& n : cfg.Nodes) images.insert(n.Image);
  for (const auto& image : images) {
    const auto sanitized = SanitizeImage(image);
    status.Start(base::Sprintf("Ensuring node image (%s) \U0001F5BC", sanitized.Display));
    // The full reference is used for podman, while the status line shows the shorter display form.
    if (auto err = norvak::PullIfNotPresent(ctx, logger, kProgram, sanitized.Full)) {
      status.End(false);
      return err;
    }
  }
  const std::string network = NetworkName();
  if (network != kDefaultNetwork) {
    logger.Warn("WARNING: Overriding podman network due to KUBOX_EXPERIMENTAL_PODMAN_NETWORK");
    logger.Warn("WARNING: Here be dragons! This is not supported currently.");
  }
  if (auto err = EnsureNetwork(ctx, network)) return errors::Wrap(err, "failed to ensure podman network");
  std::string boxes;
  for (size_t i = 0; i < cfg.Nodes.size(); ++i) boxes += "\U0001F4E6 ";
  status.Start(base::Sprintf("Preparing nodes %s", boxes));
  // commonArgs refers to this call's context, configuration and network name, so the plan must not
  // outlive the call; nodeArgs holds its own copy of the context. Host paths are made absolute,
  // including those that already begin with "/".
  norvak::CreationPlan plan{
      .program = kProgram,
      .allHostPathsAbsolute = true,
      .commonArgs = [&](const std::vector<std::string>& names) { return commonArgs(ctx, cfg, network, names); },
      .nodeArgs = [ctx](const config::Node& node, const std::string& family, const std::string& name,
                        const Args& common) { return runArgsForNode(ctx, node, family, name, common); },
      .loadBalancerArgs = runArgsForLoadBalancer};
  auto steps = norvak::PlanCreation(ctx, cfg, plan);
  // A plan that could not be made takes the same way out as a failed task, so the status is ended
  // in both cases.
  base::Error err = steps.ok() ? errors::UntilErrorConcurrent(std::move(*steps)) : steps.error();
  status.End(!err);
  return err;
}

// podman words this conflict differently depending on what holds the range. A message not listed
// here makes EnsureNetwork give up instead of trying another subnet.
bool isPoolOverlap(const std::string& out) {
  return out.find("is already used on the host or by another config") != std::string::npos ||
         out.find("is being used by a network interface") != std::string::npos ||
         out.find("is already being used by a cni configuration") != std::string::npos;
}

// An empty subnet means a network without IPv6: both the flag and the range are left out, and
// podman picks its own range.
base::Error createNetwork(const base::Context& ctx, const std::string& name, const std::string& subnet) {
  Args args{"network", "create", "-d=bridge"};
  if (!subnet.empty()) args.insert(args.end(), {"--ipv6", "--subnet", subnet});
  args.push_back(name);
  return exec::CommandContext(ctx, kProgram, args)->Run();
}

// Works through the podman found on PATH at the time of each call. The logger is held by reference
// and must outlive the object.
class Provider : public providers::Provider {
 public:
  explicit Provider(log::Logger& logger) : logger_(logger) { logger_.Warn("enabling experimental podman provider"); }

  std::string String() const override { return "podman"; }

  base::Result<std::vector<std::string>> ListClusters() override { return norvak::ListClustersByLabel(kProgram); }

  // "-a" includes stopped containers, without which DeleteNodes would leave them behind. A cluster
  // without containers gives an empty list, not an error.
  base::Result<nodes::Nodes> ListNodes(const std::string& cluster) override {
    auto cmd = exec::Command(kProgram, {"ps", "-a", "--filter", base::Sprintf("label=%s=%s", kClusterLabelKey, cluster),
                                        "--format", "{{.Names}}"});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to list nodes");
    nodes::Nodes out;
    for (const auto& l : lines) out.push_back(norvak::NewNode(l, kProgram));
    return out;
  }

  // The containers go first, so that their volumes are no longer in use when these are removed.
  // The volumes are gathered for all nodes and removed by a single command.
  base::Error DeleteNodes(const nodes::Nodes& ns) override {
    // Without this check the command would name no container.
    if (ns.empty()) return {};
    Args rm{"rm", "-f", "-v"};
    for (const auto& n : ns) rm.push_back(n->String());
    if (auto err = exec::Command(kProgram, rm)->Run()) return errors::Wrap(err, "failed to delete nodes");
    Args volumes{"volume", "rm", "--force"};
    for (const auto& n : ns) {
      // Matches the label key set by createAnonymousVolume, whatever its value.
      auto cmd = exec::Command(kProgram, {"volume", "ls", "--filter", "label=" + n->String(), "--quiet"});
      auto [out, err] = exec::Output(*cmd);
      if (err) return err;
      out = withoutTrailingNewline(out);
      // Splitting an empty text could yield one empty name, which would then be passed to the
      // removal.
      if (out.empty()) continue;
      for (auto& v : base::Split(out, "\n")) volumes.push_back(std::move(v));
    }
    // Three entries are just the words "volume", "rm" and "--force": no volume was found, so there
    // is nothing to run.
    if (volumes.size() == 3) return {};
    return exec::Command(kProgram, volumes)->Run();
  }

  // The version decides both what is asked of podman and which parser reads the answer. The port
  // is read from the running setup, so it is right even when podman chose it.
  base::Result<std::string> GetAPIServerEndpoint(const std::string& cluster) override {
    auto node = norvak::EndpointNode(*this, cluster, "failed to get api server endpoint");
    if (!node.ok()) return node.error();
    auto v = getPodmanVersion(base::Context::Background());
    if (!v.ok()) return errors::Wrap(v.error(), "failed to check podman version");
    // The range is half open: 2.2.0 and 2.9.9 are legacy, 3.0.0 is not.
    const bool legacy = v->AtLeast(version::MustParseSemantic("2.2.0")) && v->LessThan(version::MustParseSemantic("3.0.0"));
    if (legacy) logger_.Warn(base::Sprintf("WARNING: podman version %s not fully supported, please use versions 3.0.0+", v->String()));
    // The legacy template prints bindings without a separator; its parser accepts a single one.
    const std::string format = legacy ? "{{range .NetworkSettings.Ports }}{{range .}}{{.HostIP}}/{{.HostPort}}{{end}}{{end}}"
                                      : "{{ json .NetworkSettings.Ports }}";
    auto cmd = exec::Command(kProgram, {"inspect", "--format", format, (*node)->String()});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to get api server port");
    if (lines.size() != 1) return errors::Errorf("network details should only be one line, got %d lines", lines.size());
    if (legacy) return ParseLegacyAPIServerPort(lines[0]);
    auto endpoint = ParseAPIServerPorts(lines[0]);
    if (!endpoint.ok()) return endpoint.error();
    // The parser's empty text means that no 6443/tcp binding was listed, which is a failure for
    // this caller.
    if (endpoint->empty()) return errors::New("failed to get api server port");
    return *endpoint;
  }

  base::Result<std::string> GetAPIServerInternalEndpoint(const std::string& cluster) override {
    auto node = norvak::EndpointNode(*this, cluster, "failed to get apiserver endpoint");
    if (!node.ok()) return node.error();
    return norvak::InternalEndpoint((*node)->String());
  }

  // Only a success is cached: a failure is returned and the next call asks podman again. A later
  // change of the engine's settings is not seen by the same object.
  base::Result<ProviderInfo> Info() override {
    if (info_) return *info_;
    auto i = info(base::Context::Background(), &logger_);
    if (!i.ok()) return i.error();
    info_ = *i;
    return *i;
  }

  base::Error Provision(const base::Context& ctx, pkg::internal::cli::Status& status, const config::Cluster& cfg) override {
    return provision(ctx, logger_, status, cfg);
  }

  base::Error CollectLogs(const std::string& dir, const nodes::Nodes& ns) override {
    return norvak::CollectProviderLogs(logger_, kProgram, "podman-info.txt", dir, ns);
  }

 private:
  log::Logger& logger_;
  std::optional<ProviderInfo> info_;
};

}  // namespace

std::unique_ptr<providers::Provider> NewProvider(log::Logger& logger) { return std::make_unique<Provider>(logger); }

// Requires podman's own wording, which ParseVersion also relies on, not just a program of that
// name that runs.
bool IsAvailable() { return norvak::AnswersVersion(kProgram, "podman version"); }

// An override that is set but empty counts as none, so the default network is used.
std::string NetworkName() {
  const std::string over = platform::Getenv(kNetworkOverrideEnv);
  return over.empty() ? kDefaultNetwork : over;
}

// An existing network is kept as it is, whatever its subnet, which makes repeated calls harmless.
// Otherwise an IPv6 subnet derived from the name is tried, and the kind of failure decides the
// next step: no IPv6 gives one try without it, an overlap gives other subnets, and anything else
// is returned.
base::Error EnsureNetwork(const base::Context& ctx, const std::string& name) {
  // The inspection takes the plain name: escaping it would make a name with a "." another one.
  if (!exec::CommandContext(ctx, kProgram, {"network", "inspect", name})->Run()) return {};
  base::Error err = createNetwork(ctx, name, norvak::GenerateULASubnetFromName(name, 0));
  if (!err) return {};
  const std::string out = outputOf(err);
  // Either podman is too old for the flag or the kernel lacks IPv6; another subnet would help in
  // neither case.
  if (out.find("unknown flag: --ipv6") != std::string::npos || out.find("is ipv6 enabled in the kernel") != std::string::npos) {
    return createNetwork(ctx, name, "");
  }
  if (!isPoolOverlap(out)) return err;
  // The first try was number 0, so at most five subnets are tried. A different kind of failure
  // ends the loop with that error, since a new subnet would not cure it.
  for (int32_t attempt = 1; attempt <= 4; ++attempt) {
    err = createNetwork(ctx, name, norvak::GenerateULASubnetFromName(name, attempt));
    if (!err) return {};
    if (!isPoolOverlap(outputOf(err))) return err;
  }
  return errors::New("exhausted attempts trying to find a non-overlapping subnet");
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman
