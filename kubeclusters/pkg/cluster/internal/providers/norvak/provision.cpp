/*
 * Turns a cluster configuration into running containers by composing argument lists for the
 * engine's command line program and running it. Provision leads the way: it makes sure of the
 * images, then of the network, and then has PlanCreation build one task per container, which run
 * concurrently. The planning settles all container names first, because the shared arguments list
 * them as proxy exceptions, and reports a bad role or mount path before a container is started.
 * The image closes every argument list, since the engine reads whatever follows it as the
 * container's command.
 */
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "platform/env.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;
using Args = std::vector<std::string>;

// Counts the tries after the first, so a pull is attempted up to five times, with pauses of 1, 2,
// 3 and 4 seconds, ten in all.
constexpr int kPullRetries = 4;
// Counted for each node from the moment its run command has returned, so the time spent creating
// the container is not included.
constexpr auto kReadyWait = std::chrono::seconds(30);

base::Error pull(const base::Context& ctx, log::Logger& logger, const std::string& program, const std::string& image,
               int retries) {
  logger.V(1).Infof("Pulling image: %s ...", image);
  base::Error err = exec::CommandContext(ctx, program, {"pull", image})->Run();
  for (int i = 0; err && i < retries; ++i) {
    // The pause between tries ends early with the creation.
    if (ctx.WaitFor(std::chrono::seconds(i + 1))) return errors::Wrapf(ctx.Err(), "failed to pull image %q", image);
    logger.V(1).Infof("Trying again to pull image: %q ... %v", image, err);
    err = exec::CommandContext(ctx, program, {"pull", image})->Run();
  }
  // When the context has ended, its error is reported in place of the command's, which would only
  // show that the program was interrupted.
  if (err) return errors::Wrapf(ctx.Err() ? ctx.Err() : err, "failed to pull image %q", image);
  return {};
}

}  // namespace

// A failed inspect is taken as "not present" whatever its cause, so an engine that cannot answer
// shows up as a failed pull. --type=image keeps a container of the same name from counting as the
// image.
base::Error PullIfNotPresent(const base::Context& ctx, log::Logger& logger, const std::string& program,
                             const std::string& image) {
  if (!exec::CommandContext(ctx, program, {"inspect", "--type=image", image})->Run()) {
    logger.V(1).Infof("Image: %s present locally", image);
    return {};
  }
  return pull(ctx, logger, program, image, kPullRetries);
}

// Expects args to hold the options first and the image at the end, as the run argument builders
// below leave them.
base::Error CreateContainer(const base::Context& ctx, const std::string& program, const std::string& name, const Args& args) {
  Args all{"run", "--name", name};
  all.insert(all.end(), args.begin(), args.end());
  return exec::CommandContext(ctx, program, all)->Run();
}

// Success means that the node's log has shown the expected line, not just that the container
// started. On a timeout the error is returned and the container is left in place.
base::Error CreateContainerWithWaitUntilSystemdReachesMultiUserSystem(const base::Context& ctx, const std::string& program,
                                                                       const std::string& name, const Args& args) {
  if (auto err = CreateContainer(ctx, program, name, args)) return err;
  // Derived from ctx, so the wait ends after 30 seconds or with the creation itself, whichever
  // comes first.
  auto [ready, cancel] = base::WithTimeout(ctx, kReadyWait);
  base::ScopedCancel done(cancel);
  // The log command is bound to the same deadline, because "logs -f" goes on for as long as the
  // container runs.
  return common::WaitUntilLogRegexpMatches(ready, exec::CommandContext(ready, program, {"logs", "-f", name}),
                                           common::NodeReachedCgroupsReadyRegexp());
}

namespace {

base::Error ensureNodeImages(const base::Context& ctx, log::Logger& logger, pkg::internal::cli::Status& status,
                             const config::Cluster& cfg) {
  // A set, so an image shared by several nodes is checked and announced once.
  std::set<std::string> images;
  for (const auto& n : cfg.Nodes) images.insert(n.Image);
  for (const auto& image : images) {
    // Only the status line loses the digest: "repo/node:v1@sha256:..." is shown as "repo/node:v1",
    // while the full reference goes to the engine so that the exact image is used.
    const auto at = image.find("@sha256:");
    const std::string shown = at == std::string::npos ? image : image.substr(0, at);
    status.Start(base::Sprintf("Ensuring node image (%s) \U0001F5BC", shown));
    if (auto err = PullIfNotPresent(ctx, logger, kProgram, image)) {
      status.End(false);
      return err;
    }
  }
  return {};
}

// Probes of the engine; a probe that cannot run answers false.
bool usernsRemap(const base::Context& ctx) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"info", "--format", "'{{json .SecurityOptions}}'"});
  auto [lines, err] = exec::OutputLines(*cmd);
  // No shell strips the single quotes around the template, so they come back in the output; a
  // substring search is not disturbed by them.
  return !err && !lines.empty() && lines[0].find("name=userns") != std::string::npos;
}

// Asks up to two questions: whether the storage driver itself needs the device mapper's directory,
// and if not, whether the filesystem beneath it does. xfs counts only in the second, so a layered
// driver on top of xfs answers true.
bool mountDevMapper(const base::Context& ctx) {
  auto driver = exec::CommandContext(ctx, kProgram, {"info", "-f", "{{.Driver}}"});
  auto [lines, err] = exec::OutputLines(*driver);
  if (err || lines.size() != 1) return false;
  std::string storage = base::ToLower(base::TrimSpace(lines[0]));
  if (storage == "btrfs" || storage == "zfs" || storage == "devicemapper") return true;
  auto status = exec::CommandContext(ctx, kProgram, {"info", "-f", "{{json .DriverStatus }}"});
  auto [st, stErr] = exec::OutputLines(*status);
  if (stErr || st.size() != 1) return false;
  storage = BackingStorage(st[0], storage);
  return storage == "btrfs" || storage == "zfs" || storage == "xfs";
}

bool mountFuse(const base::Context& ctx) {
  auto info = EngineInfo(ctx);
  return info.ok() && info->Rootless;
}

}  // namespace

base::Result<std::vector<std::string>> NetworkSubnets(const base::Context& ctx, const std::string& program,
                                                      const std::string& network) {
  auto cmd = exec::CommandContext(ctx, program, {"network", "inspect", "-f", R"({{range (index (index . "IPAM") "Config")}}{{index . "Subnet"}} {{end}})", network});
  auto [lines, err] = exec::OutputLines(*cmd);
  if (err) return errors::Wrap(err, "failed to get subnets");
  if (lines.empty()) return std::vector<std::string>{};
  const std::string first(base::TrimSpace(lines[0]));
  if (first.empty()) return std::vector<std::string>{};
  return base::Split(first, " ");
}

// The subnets come through a function so that the engine is asked only when a proxy is configured;
// without one the result is empty and no variable is set.
base::Result<std::map<std::string, std::string>> ProxyEnv(
    const config::Cluster& cfg, const std::vector<std::string>& names,
    const std::function<base::Result<std::vector<std::string>>()>& networkSubnets) {
  auto envs = common::GetProxyEnvs(cfg, [](const std::string& k) { return platform::Getenv(k); });
  if (envs.empty()) return envs;
  auto subnets = networkSubnets();
  if (!subnets.ok()) return subnets.error();
  std::vector<std::string> list = *subnets;
  list.push_back(envs["NO_PROXY"]);
  list.insert(list.end(), names.begin(), names.end());
  for (const char* s : {".svc", ".svc.cluster", ".svc.cluster.local"}) list.push_back(s);
  const std::string noProxy = base::Join(list, ",");
  envs["NO_PROXY"] = noProxy;
  // Both spellings are set because programs differ in which one they read.
  envs["no_proxy"] = noProxy;
  return envs;
}

namespace {

// Holds what nodes and load balancer have in common. PlanCreation calls it once per cluster and
// copies the result into each task, so the engine is probed once and not for every container.
base::Result<Args> commonArgs(const base::Context& ctx, const std::string& cluster, const config::Cluster& cfg,
                              const std::string& network, const std::vector<std::string>& names) {
  // --init=false keeps the engine from putting its own init process first, as systemd in a node
  // has to be process 1.
  Args args{"--detach", "--tty", "--label", base::Sprintf("%s=%s", kClusterLabelKey, cluster), "--net", network,
            "--restart=on-failure:1", "--init=false", "--cgroupns=private"};
  if (config::ClusterHasIPv6(cfg)) {
    args.insert(args.end(), {"--sysctl=net.ipv6.conf.all.disable_ipv6=0", "--sysctl=net.ipv6.conf.all.forwarding=1"});
  }
  auto proxy = ProxyEnv(cfg, names, [&] { return NetworkSubnets(ctx, kProgram, network); });
  if (!proxy.ok()) return errors::Wrap(proxy.error(), "proxy setup error");
  for (const auto& [k, v] : *proxy) args.insert(args.end(), {"-e", k + "=" + v});
  // Nodes run with --privileged, which the engine refuses while user namespaces are remapped, so
  // the containers join the host's namespace.
  if (usernsRemap(ctx)) args.push_back("--userns=host");
  if (mountDevMapper(ctx)) args.insert(args.end(), {"--volume", "/dev/mapper:/dev/mapper"});
  if (mountFuse(ctx)) args.insert(args.end(), {"--device", "/dev/fuse"});
  // An unset search list adds no variable; a list that is set but empty passes an empty value, so
  // the node can tell the two apart.
  if (cfg.Networking.DNSSearch) args.insert(args.end(), {"-e", "KUBOX_DNS_SEARCH=" + base::Join(*cfg.Networking.DNSSearch, " ")});
  return args;
}

base::Result<Args> runArgsForNode(const config::Node& node, const std::string& family, const std::string& name, const Args& common) {
  // The anonymous volume keeps /var off the container's layered filesystem, where containerd could
  // not stack its own layers well. The last -e has a name without a value, which makes the engine
  // take the value from its program's environment.
  Args args{"--hostname", name, "--label", base::Sprintf("%s=%s", kNodeRoleLabelKey, node.Role), "--label", kNamespaceLabel,
            "--privileged", "--security-opt", "seccomp=unconfined", "--security-opt", "apparmor=unconfined", "--tmpfs", "/tmp",
            "--tmpfs", "/run", "--volume", "/var", "--volume", "/lib/modules:/lib/modules:ro", "-e",
            "KUBOX_EXPERIMENTAL_CONTAINERD_SNAPSHOTTER"};
  args.insert(args.end(), common.begin(), common.end());
  auto mounts = GenerateMountBindings(node.ExtraMounts);
  args.insert(args.end(), mounts.begin(), mounts.end());
  auto ports = GeneratePortMappings(family, node.ExtraPortMappings);
  if (!ports.ok()) return ports.error();
  args.insert(args.end(), ports->begin(), ports->end());
  if (node.Role == config::ControlPlaneRole) args.insert(args.end(), {"-e", "KUBECONFIG=/etc/kubernetes/admin.conf"});
  args.push_back(node.Image);
  return args;
}

// The balancer gets neither --privileged nor any volumes of its own; it publishes port 6443 at the
// address and port configured for the API server.
base::Result<Args> runArgsForLoadBalancer(const config::Cluster& cfg, const std::string& name, const Args& common) {
  Args args{"--hostname", name, "--label", base::Sprintf("%s=%s", kNodeRoleLabelKey, nodeutils::ExternalLoadBalancerRole),
            "--label", kNamespaceLabel};
  args.insert(args.end(), common.begin(), common.end());
  auto ports = GeneratePortMappings(cfg.Networking.IPFamily,
                                    {config::PortMapping{.ContainerPort = 6443,
                                                         .HostPort = cfg.Networking.APIServerPort,
                                                         .ListenAddress = cfg.Networking.APIServerAddress}});
  if (!ports.ok()) return ports.error();
  args.insert(args.end(), ports->begin(), ports->end());
  args.push_back(kLoadBalancerImage);
  return args;
}

}  // namespace

// Only plans: the tasks returned have not run yet, so an error here means that no container was
// created.
base::Result<std::vector<errors::Task>> PlanCreation(const base::Context& ctx, const config::Cluster& cfg,
                                                     const CreationPlan& plan) {
  auto namer = common::MakeNodeNamer(cfg.Name);
  std::vector<std::string> names;
  // The namer counts per role, so the names must be drawn once and in the order of cfg.Nodes;
  // names[i] belongs to cfg.Nodes[i] below. The balancer's name is appended after them so as not
  // to shift the indexes.
  for (const auto& n : cfg.Nodes) names.push_back(namer(n.Role));
  int controlPlanes = 0;
  for (const auto& n : cfg.Nodes) controlPlanes += n.Role == config::ControlPlaneRole;
  std::string lbName;
  if (controlPlanes > 1) {
    lbName = namer(nodeutils::ExternalLoadBalancerRole);
    names.push_back(lbName);
  }
  auto common = plan.commonArgs(names);
  if (!common.ok()) return common.error();
  int32_t apiPort = cfg.Networking.APIServerPort;
  std::string apiAddress = cfg.Networking.APIServerAddress;
  std::vector<errors::Task> steps;
  if (!lbName.empty()) {
    // The balancer takes the configured address and port, so the control planes move to free ports
    // on the loopback address. With port 7000 configured, the balancer publishes 7000 and each
    // control plane some other port.
    apiPort = 0;
    apiAddress = cfg.Networking.IPFamily == config::IPv6Family ? "::1" : "127.0.0.1";
    // Everything is captured by value, since the task runs after this function has returned.
    steps.push_back([ctx, cfg, lbName, common = *common, plan] {
      auto args = plan.loadBalancerArgs(cfg, lbName, common);
      if (!args.ok()) return args.error();
      return CreateContainer(ctx, plan.program, lbName, *args);
    });
  }
  for (size_t i = 0; i < cfg.Nodes.size(); ++i) {
    // A copy, so that the resolved paths and the added API server port do not reach the caller's
    // configuration.
    config::Node node = cfg.Nodes[i];
    for (auto& m : node.ExtraMounts) {
      if (!plan.allHostPathsAbsolute && m.HostPath.starts_with("/")) continue;
      std::error_code ec;
      // A relative path counts from the current directory: "data" under /srv becomes "/srv/data".
      // The engine would take a bare name for a named volume.
      auto abs = fs::absolute(m.HostPath, ec);
      if (ec) return errors::Wrapf(errors::New(ec.message()), "unable to resolve absolute path for hostPath: %q", m.HostPath);
      m.HostPath = abs.string();
    }
    if (node.Role == config::ControlPlaneRole) {
      node.ExtraPortMappings.push_back(config::PortMapping{.ContainerPort = 6443, .HostPort = apiPort, .ListenAddress = apiAddress});
    } else if (node.Role != config::WorkerRole) {
      return errors::Errorf("unknown node role: %q", node.Role);
    }
    steps.push_back([ctx, node, family = cfg.Networking.IPFamily, name = names[i], common = *common, plan] {
      auto args = plan.nodeArgs(node, family, name, common);
      if (!args.ok()) return args.error();
      // A node's task ends only when its log shows it ready, whereas the balancer's task ends once
      // its container has been created.
      return CreateContainerWithWaitUntilSystemdReachesMultiUserSystem(ctx, plan.program, name, *args);
    });
  }
  return steps;
}

// Options are joined after the container path: a read-only mount of /a at /b with HostToContainer
// gives "--volume=/a:/b:ro,rslave". Any other propagation adds no option, and a mount without
// options has no trailing colon.
std::vector<std::string> GenerateMountBindings(const std::vector<config::Mount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    std::vector<std::string> opts;
    if (m.Readonly) opts.push_back("ro");
    if (m.SelinuxRelabel) opts.push_back("Z");
    if (m.Propagation == config::v1alpha4::MountPropagationBidirectional) opts.push_back("rshared");
    if (m.Propagation == config::v1alpha4::MountPropagationHostToContainer) opts.push_back("rslave");
    std::string binding = m.HostPath + ":" + m.ContainerPath;
    if (!opts.empty()) binding += ":" + base::Join(opts, ",");
    out.push_back("--volume=" + binding);
  }
  return out;
}

base::Result<std::vector<std::string>> GeneratePortMappings(const std::string& family, const std::vector<config::PortMapping>& ms,
                                                            PortStyle style) {
  std::vector<std::string> out;
  // Every free port stays held until all are chosen, so that two mappings never get the same.
  std::vector<common::PortReservation> held;
  // Taken by value, so that the defaults filled in here leave the caller's mappings as they were.
  for (auto m : ms) {
    if (m.ListenAddress.empty()) {
      if (family == config::IPv4Family || family == config::DualStackFamily) m.ListenAddress = "0.0.0.0";
      else if (family == config::IPv6Family) m.ListenAddress = "::";
      else return errors::Errorf("unknown cluster IP family: %v", family);
    }
    if (m.Protocol.empty()) m.Protocol = "TCP";
    if (m.Protocol != "TCP" && m.Protocol != "UDP" && m.Protocol != "SCTP") {
      return errors::Errorf("unknown port mapping protocol: %v", m.Protocol);
    }
    auto port = common::PortOrGetFreePort(m.HostPort, m.ListenAddress);
    if (!port.ok()) return errors::Wrap(port.error(), "failed to get random host port for port mapping");
    // Kept until the function returns, not just for this turn of the loop.
    held.push_back(std::move(port->Reservation));
    std::string host = m.ListenAddress.find(':') != std::string::npos
                           ? base::Sprintf("[%s]:%d", m.ListenAddress, port->Port)
                           : base::Sprintf("%s:%d", m.ListenAddress, port->Port);
    std::string protocol = m.Protocol;
    if (style == PortStyle::Podman) {
      // podman chooses the host port only when the port is left out, not for a 0.
      if (host.ends_with(":0")) host.pop_back();
      protocol = base::ToLower(protocol);
    }
    out.push_back(base::Sprintf("--publish=%s:%d/%s", host, m.ContainerPort, protocol));
  }
  return out;
}

// An override that is set but empty counts as unset.
std::string NetworkName() {
  const std::string over = platform::Getenv(kNetworkOverrideEnv);
  return over.empty() ? kDefaultNetwork : over;
}

// The order matters: the containers need their images and the network, and commonArgs reads the
// subnets of a network that must exist by then.
base::Error Provision(const base::Context& ctx, log::Logger& logger, pkg::internal::cli::Status& status,
                      const config::Cluster& cfg) {
  if (auto err = ensureNodeImages(ctx, logger, status, cfg)) return err;
  const std::string network = NetworkName();
  if (network != kDefaultNetwork) {
    logger.Warn("WARNING: Overriding norvak network due to KUBOX_EXPERIMENTAL_NORVAK_NETWORK");
    logger.Warn("WARNING: Here be dragons! This is not supported currently.");
  }
  if (auto err = EnsureNetwork(ctx, network)) return errors::Wrap(err, "failed to ensure norvak network");
  std::string boxes;
  for (size_t i = 0; i < cfg.Nodes.size(); ++i) boxes += "\U0001F4E6 ";
  status.Start(base::Sprintf("Preparing nodes %s", boxes));
  CreationPlan plan{.program = kProgram,
                    .commonArgs = [&](const std::vector<std::string>& names) { return commonArgs(ctx, cfg.Name, cfg, network, names); },
                    .nodeArgs = runArgsForNode,
                    .loadBalancerArgs = runArgsForLoadBalancer};
  auto steps = PlanCreation(ctx, cfg, plan);
  // A failed plan skips the running and its error takes the same way out, so the status is closed
  // in both cases.
  base::Error err = steps.ok() ? errors::UntilErrorConcurrent(std::move(*steps)) : steps.error();
  status.End(!err);
  return err;
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
