// The cluster whose nodes are containers of the local engine: made with the cluster library
// from the settings, reused or restarted when it is there, given the host-path storage class and
// its two companion containers (the registry mirror and the cloud provider), and taken away
// again with every container of its network.
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/client.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/cluster/provider.h"
#include "kubeclusters/pkg/exec/exec.h"

namespace norvak::corehost::kubernetes {
namespace {

namespace kc = ::norvak::kubeclusters::pkg;
namespace v1alpha4 = kc::apis::config::v1alpha4;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

constexpr const char* kClusterName = "desktop";
// Begins with kClusterName. The inspect and restart calls address the node's container by this
// name, so the two constants have to change together.
constexpr const char* kControlPlane = "desktop-control-plane";
constexpr const char* kMirror = "kubox-registry-mirror";
constexpr const char* kCloudProvider = "kubox-cloud-provider";
// Marks both companions as belonging to the kube-system namespace, in the label form used for
// containers of pods.
constexpr const char* kCompanionLabel = "io.kubernetes.pod.namespace=kube-system";
constexpr auto kWaitForReady = std::chrono::seconds(10);

// Fed to kubectl on standard input by registerStorageClass. With is-default-class at "false", a
// claim that names no class does not get this one, and WaitForFirstConsumer holds back the volume
// until a pod uses the claim.
const char* kStorageClass =
    "apiVersion: storage.k8s.io/v1\n"
    "kind: StorageClass\n"
    "metadata:\n"
    "  name: hostpath\n"
    "  namespace: kube-system\n"
    "  annotations:\n"
    "    storageclass.kubernetes.io/is-default-class: \"false\"\n"
    "provisioner: rancher.io/local-path\n"
    "volumeBindingMode: WaitForFirstConsumer\n"
    "reclaimPolicy: Delete\n";

// One run of the engine's program, bound to the operation's context.
struct EngineRun {
  std::string stdout_, stderr_;
  // Set for a program that could not be run as well as for one that failed; exited tells the two
  // apart.
  base::Error err;
  bool exited = false;  // the program ran and ended with a failing status
};

// Waits for the program to end and keeps both outputs even on failure, since callers search
// stderr_ for the reason. Ending ctx ends the command.
EngineRun runEngine(const base::Context& ctx, std::vector<std::string> args) {
  EngineRun r;
  kc::exec::Buffer out, errOut;
  auto cmd = kc::exec::CommandContext(ctx, kc::cluster::internal::providers::norvak::kProgram, std::move(args));
  cmd->SetStdout(&out).SetStderr(&errOut);
  r.err = cmd->Run();
  r.stdout_ = out.String();
  r.stderr_ = errOut.String();
  // Only an ExitError in the chain proves that the program ran and gave a failing status. If it
  // could not be started, err is set and exited stays false.
  r.exited = r.err && base::As<base::ExitError>(r.err) != nullptr;
  return r;
}

// The library's lines become the manager's progress: its step lines at level 0, nothing else.
class loggerAdapter : public kc::log::Logger, public kc::log::InfoLogger {
 public:
  // f turns a line into an event: startingEvent while creating, stoppingEvent while deleting.
  // Every line passed on goes through updateState, which takes the manager's mutex, so the library
  // is not to be called with that mutex held.
  loggerAdapter(manager& m, std::function<StatusEvent(const std::string&)> f) : m_(m), f_(std::move(f)) {}
  void Error(const std::string& message) override { m_.updateState(failedToStartEvent(message, base::Error())); }
  kc::log::InfoLogger& V(kc::log::Level level) override {
    // The adapter is its own level 0 logger, so those lines arrive at Info below; other levels go
    // to discard_.
    if (level == 0) return *this;
    return discard_;
  }
  void Warn(const std::string& message) override { m_.updateState(f_(message)); }
  bool Enabled() const override { return true; }
  void Info(const std::string& message) override { m_.updateState(f_(message)); }

 private:
  manager& m_;
  std::function<StatusEvent(const std::string&)> f_;
  kc::log::NoopInfoLogger discard_;
};

}  // namespace

// Builds the library's configuration from the settings without touching the engine. With version
// 1.32.2 the default repository gives kubox/node:v1.32.2, and a repository named mirror/k8s gives
// mirror/k8s/node:v1.32.2. Every node gets the same image, which loadShippedNode relies on when it
// looks at the first one only.
v1alpha4::Cluster kuboxClusterConfig(const kubernetesSettings& s, const std::string& repository) {
  const std::string image = repository == kDefaultRepository ? "kubox/node:v" + s.KubernetesNodesVersion
                                                             : repository + "/node:v" + s.KubernetesNodesVersion;
  auto node = [&](const char* role) {
    v1alpha4::Node n{.Role = role, .Image = image};
    // Each node's containerd takes its registry hosts for every registry from the VM's file.
    n.ExtraMounts.push_back({.ContainerPath = "/etc/containerd/certs.d/_default/hosts.toml",
                             .HostPath = "/etc/kubox/hosts.toml",
                             .Readonly = true});
    return n;
  };
  v1alpha4::Cluster c;
  c.TypeMeta = {v1alpha4::ClusterKind, v1alpha4::APIVersion};
  c.Nodes.push_back(node(v1alpha4::ControlPlaneRole));
  // Counting starts at 1 because the control plane is already in the list: a count of 3 adds two
  // workers, and a count of 0 or 1 adds none.
  for (int64_t i = 1; i < s.KubernetesNodesCount; ++i) c.Nodes.push_back(node(v1alpha4::WorkerRole));
  // config_path is the directory above _default, where each node has hosts.toml mounted. If one
  // path changes without the other, containerd no longer finds the file.
  c.ContainerdConfigPatches = {"\n    [plugins.\"io.containerd.grpc.v1.cri\".registry]\n    config_path = \"/etc/containerd/certs.d\"\n"};
  return c;
}

// The proxy image is the exception to the common prefix: for the default repository it comes from
// envoyproxy, while any other repository is expected to hold its own envoy copy. The values fill
// the struct by position, so their order matters.
KuboxImages kuboxImages(const std::string& repository) {
  return {repository + "/desktop-containerd-registry-mirror:v0.0.2", repository + "/desktop-cloud-provider-kubox:v0.3.0-desktop.3",
          repository == kDefaultRepository ? "envoyproxy/envoy:v1.32.0" : repository + "/envoy:v1.32.0"};
}

// Runs kubectl inside the first control plane node with that node's own admin.conf, so neither a
// kubectl nor a kubeconfig is needed outside the cluster.
base::Error registerStorageClass(kc::cluster::Provider& provider) {
  auto all = provider.ListNodes(kClusterName);
  if (!all.ok()) return all.error();
  auto cps = kc::cluster::nodeutils::ControlPlaneNodes(*all);
  if (!cps.ok()) return cps.error();
  if (cps->empty()) {
    Log().Warnf("No control plane nodes");
    return Errs().New("No control plane nodes");
  }
  // "-f -" makes kubectl read the manifest from standard input. The reader is handed over by
  // address and has to live until Run returns.
  kc::exec::StringReader in(kStorageClass);
  auto cmd = cps->front()->Command("kubectl", {"--kubeconfig=/etc/kubernetes/admin.conf", "apply", "-f", "-"});
  cmd->SetStdin(&in);
  return cmd->Run();
}

// Nodes of the image the installation ships run it from its archive, which the engine may not
// be able to pull from anywhere.
base::Error manager::loadShippedNode(const base::Context& ctx, const v1alpha4::Cluster& cfg) {
  // Success without any work when no archive is shipped, there are no nodes, or the settings ask
  // for another image than the shipped one, for instance through another version or repository.
  if (options.kuboxNode.archive.empty() || cfg.Nodes.empty() || cfg.Nodes[0].Image != options.kuboxNodeImage) return {};
  // The client factory is optional; without one the call fails with an error instead of invoking
  // an empty function.
  auto client = options.newEngineClient ? options.newEngineClient()
                                        : base::Result<std::shared_ptr<engineclient::client::Client>>(base::Error::New("no engine client"));
  if (!client.ok()) return Errs().Wrap(client.error(), "cannot connect to norvak client");
  Log().Infof("loading node image %s from %s", options.kuboxNodeImage, options.kuboxNode.archive);
  if (auto err = loadShippedImage(ctx, **client, options.kuboxNode, options.kuboxNodeImage)) {
    return Errs().Wrap(err, "loading the node image " + options.kuboxNodeImage);
  }
  return {};
}

// Reuses a cluster when one is listed and its control plane can be inspected; otherwise it loads
// the node image, creates the cluster, adds the storage class and starts the companions, in that
// order. Each failure is published as an event and also returned. Nothing is rolled back, so a
// later failure leaves the earlier parts in place.
base::Error manager::createKuboxCluster(const base::Context& ctx) {
  // Declared before the provider that logs to it, so it is destroyed after the provider.
  loggerAdapter adapter(*this, startingEvent);
  auto provider = kc::cluster::NewProvider({kc::cluster::ProviderWithNorvak(), kc::cluster::ProviderWithLogger(adapter)});
  auto clusters = provider->List();
  if (!clusters.ok()) {
    updateState(failedToStartEvent("Could not initialize cluster", clusters.error()));
    Log().Warnf("Error while getting provider list %v", clusters.error());
    return clusters.error();
  }
  if (!clusters->empty()) {
    Log().Infof("a KIND cluster is already running");
    EngineRun running = runEngine(ctx, {"inspect", "-f", "{{.State.Running}}", kControlPlane});
    // If the inspection fails, for example because the container does not exist, control falls
    // through to the creation below.
    if (!running.err) {
      // The engine prints the value with a line end, so it is trimmed before the comparison.
      const bool isRunning = base::TrimSpace(running.stdout_) == "true";
      Log().Infof("desktop-control-plane is running %v", isRunning);
      if (!isRunning) {
        EngineRun restart = runEngine(ctx, {"restart", kControlPlane});
        if (restart.err) {
          Log().Warnf("could not restart desktop-control-plane %v", restart.err);
          updateState(failedToStartEvent("could not restart desktop-control-plane", restart.err));
          return Errs().Wrap(restart.err, "restarting desktop-control-plane");
        }
      }
      // The companion containers come back by themselves.
      return {};
    }
  }

  const std::string repository = imagesRepository();
  // Reached only when no cluster was reused: changed settings such as the node count take effect
  // after the old cluster is deleted, as doReset does.
  auto cfg = kuboxClusterConfig(settings->Get(), repository);
  if (auto err = loadShippedNode(ctx, cfg)) {
    updateState(failedToStartEvent("Could not initialize cluster", err));
    Log().Warnf("Error while loading the node image %v", err);
    return err;
  }
  if (auto err = provider->Create(ctx, kClusterName, {kc::cluster::CreateWithV1Alpha4Config(cfg), kc::cluster::CreateWithWaitForReady(kWaitForReady)})) {
    updateState(failedToStartEvent("Could not initialize cluster", err));
    Log().Warnf("Error while creating provider %v", err);
    return err;
  }
  if (auto err = registerStorageClass(*provider)) {
    updateState(failedToStartEvent("Could not initialize cluster", err));
    Log().Warnf("Error while registering storage class %v", err);
    return err;
  }

  const KuboxImages images = kuboxImages(repository);
  // The companions join the nodes' network, which is also how cleanupKindWorkersAndNetwork finds
  // what is left on it.
  const std::string network = kc::cluster::internal::providers::norvak::NetworkName();
  // A command ended by the operation's cancellation is reported as such, not as its own failure.
  auto step = [&](std::vector<std::string> args, const std::string& failed, const std::string& wrap) -> base::Error {
    EngineRun r = runEngine(ctx, std::move(args));
    // Tested even when the command succeeded, so a cancellation between two commands also ends the
    // sequence.
    if (ctx.Err()) {
      updateState(failedToStartEvent(" The operation was stopped unexpectedly", r.err));
      return Errs().Wrap(ctx.Err(), "Context Cancelled");
    }
    if (r.err) {
      updateState(failedToStartEvent(failed, r.err));
      return Errs().Wrap(r.err, wrap);
    }
    return {};
  };
  updateState(startingEvent(" \u2022 Installing registry mirror \U0001FA9E  ..."));
  // "--restart always" is what lets the reuse path above return without starting the companions.
  // The alias gives the mirror a fixed host name on the cluster's network.
  if (auto err = step({"run", "--detach", "--volume", "/run/containerd/containerd.sock:/run/containerd/containerd.sock", "--name",
                       kMirror, "--restart", "always", "--network", network, "--network-alias", "registry-mirror", "--label",
                       kCompanionLabel, images.mirror},
                      " \u2717 Installing registry mirror \U0001FA9E", "installing registry mirror")) {
    return err;
  }
  updateState(startingEvent(" \u2713 Installing registry mirror \U0001FA9E"));
  updateState(startingEvent(" \u2022 Installing cloud provider \u2601\uFE0F  ..."));
  // The run command below only names this image in an environment variable, so the engine would
  // not fetch it as part of starting the provider.
  if (auto err = step({"pull", images.proxy}, " \u2717 Installing cloud provider \u2601\uFE0F", "pulling cloud controller manager image")) {
    return err;
  }
  // The engine's socket is mounted so that the provider can reach the engine from inside its
  // container.
  if (auto err = step({"run", "--detach", "--volume", "/var/run/norvak.sock:/var/run/norvak.sock", "--name", kCloudProvider, "--env",
                       "PROXY_IMAGE=" + images.proxy, "--restart", "always", "--network", network, "--label", kCompanionLabel,
                       images.cloudProvider},
                      " \u2717 Installing cloud provider \u2601\uFE0F", "installing cloud provider")) {
    return err;
  }
  updateState(startingEvent(" \u2713 Installing cloud provider \u2601\uFE0F"));
  return {};
}

// Removes the containers first and the network last, since the engine refuses to remove a network
// that still has containers attached.
void manager::cleanupKindWorkersAndNetwork(const base::Context& ctx) {
  const std::string network = kc::cluster::internal::providers::norvak::NetworkName();
  // What is left here is passed over by the steps after it, so a failure is only told. The
  // companions, which are this product's own and on that network, go by their names too: right
  // after the nodes' removal the engine's network filter has been seen to list none of the
  // containers still on the network (a name that is gone is no failure of a forced removal).
  std::vector<std::string> rm{"rm", "--force", kCloudProvider, kMirror};
  // --all includes stopped containers, and --quiet prints only ids, one to a line.
  EngineRun ps = runEngine(ctx, {"ps", "--all", "--filter", "network=" + network, "--quiet"});
  if (ps.err) {
    Log().Warnf("listing the containers of network %s: %v: %s", network, ps.err, ps.stderr_);
  } else {
    for (const auto& id : base::Fields(ps.stdout_)) rm.push_back(std::string(id));
  }
  // The 4 stands for the fixed entries: rm, --force and the two names. With two ids listed, rm has
  // 6 entries and 2 is logged; a companion found by the filter is counted among the ids.
  Log().Infof("removing the companions and %d containers of network %s", rm.size() - 4, network);
  if (EngineRun r = runEngine(ctx, rm); r.err) {
    Log().Warnf("removing the containers of network %s: %v: %s", network, r.err, r.stderr_);
  }
  if (EngineRun r = runEngine(ctx, {"network", "rm", network}); r.err) {
    Log().Infof("removing network %s: %v: %s", network, r.err, r.stderr_);
  }
}

// Deletes the nodes first and returns at once if that fails, leaving companions and network in
// place. The steps after the cleanup catch a companion it could not remove; usually both are gone
// by then and all four steps are passed over.
base::Error manager::deleteKuboxCluster(const base::Context& ctx) {
  loggerAdapter adapter(*this, stoppingEvent);
  auto provider = kc::cluster::NewProvider({kc::cluster::ProviderWithNorvak(), kc::cluster::ProviderWithLogger(adapter)});
  if (auto err = provider->Delete(kClusterName, "")) {
    Log().Warnf("Delete kubox cluster %s", err.Message());
    updateState(failedToStopEvent("Delete kubox cluster", err));
    return err;
  }
  cleanupKindWorkersAndNetwork(ctx);
  struct Step {
    const char* log;
    std::vector<std::string> args;
    const char* message;
  };
  const Step steps[] = {
      {"Stopping kubox-cloud-provider", {"stop", kCloudProvider}, "Stop cloud provider"},
      {"Removing kubox-cloud-provider", {"rm", kCloudProvider}, "Delete cloud provider"},
      {"Stopping kubox-registry-mirror", {"stop", kMirror}, "Stop registry mirror"},
      {"Removing kubox-registry-mirror", {"rm", kMirror}, "Delete registry mirror"},
  };
  for (const auto& s : steps) {
    Log().Infof("%s", s.log);
    EngineRun r = runEngine(ctx, s.args);
    // Comes before the look at r.err, because a command killed by the cancellation could otherwise
    // be passed over as one that never ran.
    if (ctx.Err()) {
      updateState(failedToStartEvent(" The operation was stopped unexpectedly", r.err));
      return Errs().Wrap(ctx.Err(), "Context Cancelled");
    }
    if (r.err) {
      // A container already gone, or a program that never ran, is passed over.
      if (r.exited && base::ToLower(r.stderr_).find("no such container") == std::string::npos) {
        updateState(failedToStopEvent(s.message, r.err));
        Log().Warnf("%s", r.stderr_);
        return r.err;
      }
      continue;
    }
    // Published only for a step that did something; the passed over ones leave no progress
    // message.
    updateState(stoppingEvent(s.message));
  }
  return {};
}

}  // namespace norvak::corehost::kubernetes
