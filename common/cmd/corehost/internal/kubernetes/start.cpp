/*
 * Takes the cluster up and down, either as a kubox cluster or inside the VM. For the VM, doStart
 * gathers what the start request carries (certificates and CNI files), exposes the API port, sends
 * the request and then has the controllers started. The closing health wait runs only if this
 * start also wrote the host kubeconfig, because the REST config it connects with comes from that
 * step. Progress and failures are published through updateState, and both doStart and doStop pick
 * their branch from the mode in state().
 */
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/kubernetes/images/images.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::kubernetes {

namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

constexpr const char* kNodeName = "norvak-desktop";
constexpr const char* kLeaseNamespace = "kube-node-lease";
constexpr int kAPIPort = 6443;
constexpr int kLockAttempts = 10;
// Must stay below kLockAttempts to be of use: with 6 of 10, the question comes after the sixth
// failed try and its wait, and tries seven to ten can still find the lock gone.
constexpr int kAskAfterAttempt = 6;

constexpr const char* kDefaultConflist = R"({
	"cniVersion": "0.3.1",
	"name": "default",
	"plugins": [
		{
			"bridge": "cni0",
			"dns": {
				"nameservers": [
					"10.1.0.1"
				]
			},
			"hairpinMode": true,
			"ipMasq": true,
			"ipam": {
				"gateway": "10.1.0.1",
				"subnet": "10.1.0.0/16",
				"type": "host-local"
			},
			"isDefaultGateway": true,
			"type": "bridge"
		},
		{
			"capabilities": {
				"portMappings": true
			},
			"snat": true,
			"type": "portmap"
		}
	]
})";

constexpr const char* kLoopbackConf = R"({
	"cniVersion": "0.2.0",
	"type": "loopback"
})";

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls every interval, the first time one interval after the start, until check is done.
// check: true when done; an error ends the wait.
base::Error poll(const base::Context& ctx, base::Duration interval, const std::function<base::Result<bool>()>& check) {
  for (;;) {
    // A true result means the context ended during the wait. This is the loop's only limit besides
    // check itself, as there is no timeout here.
    if (ctx.WaitFor(interval)) return ctx.Cause();
    auto r = check();
    if (!r.ok()) return r.error();
    if (*r) return {};
  }
}

// The first Ready condition decides. A status of "Unknown" counts as not ready, and so does a node
// that has no Ready condition yet.
bool isNodeReady(const Node& node) {
  for (const auto& c : node.Conditions) {
    if (c.Type == "Ready") return c.Status == "True";
  }
  return false;
}

}  // namespace

// Puts the two default files in place only where the folder is missing or empty. One entry of any
// name is enough to leave the folder as it stands, so a configuration put there by hand is kept.
base::Error initializeCNIConfig(const std::string& folder) {
  std::error_code ec;
  const fs::path target(folder);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Errs().Wrapf(base::Error::New(ec.message()), "creating %s", folder);
  if (fs::exists(target, ec)) {
    auto it = fs::directory_iterator(target, ec);
    if (ec) return Errs().Wrapf(base::Error::New(ec.message()), "reading %s", folder);
    if (it != fs::directory_iterator()) return {};
    // Only an empty folder gets this far, and remove does not delete one with contents, so a file
    // added since the check is not lost. The rename below then finds the folder occupied.
    fs::remove(target, ec);
  }
  // Both files are written into a folder of their own that then takes the folder's place: a
  // start cut short leaves both defaults or none, never one that keeps the other out for good.
  std::string staging = (target.parent_path() / ("." + target.filename().string() + "-XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700. The chmod below opens it for reading by other users
  // before it takes its final place.
  if (!::mkdtemp(staging.data())) return Errs().Wrapf(base::Errno(errno), "creating %s", folder);
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  ::chmod(staging.c_str(), 0755);
  if (auto err = platform::atomicwriter::WriteFile(staging + "/10-default.conflist", kDefaultConflist, 0644)) {
    cleanup();
    return Errs().Wrap(err, "creating 10-default.conflist");
  }
  if (auto err = platform::atomicwriter::WriteFile(staging + "/99-loopback.conf", kLoopbackConf, 0644)) {
    cleanup();
    return Errs().Wrap(err, "creating 99-loopback.conf");
  }
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    // Saved first, because the file removals in cleanup can overwrite errno.
    const int e = errno;
    cleanup();
    // Another start made the folder meanwhile: its files stand.
    if (e == ENOTEMPTY || e == EEXIST) return {};
    return Errs().Wrapf(base::PathErrno("rename", folder, e), "creating %s", folder);
  }
  return {};
}

// Maps bare file names, such as 10-default.conflist, to their contents. The defaults are ensured
// first, and a single unreadable entry fails the whole call.
base::Result<std::map<std::string, std::string>> manager::getCNIConfig() {
  const std::string folder = options.cniDir;
  if (auto err = initializeCNIConfig(folder)) return Errs().Wrap(err, "initializing CNI configuration");
  std::error_code ec;
  std::map<std::string, std::string> out;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto body = base::ReadFile(it->path().string());
    if (!body.ok()) return Errs().Wrapf(body.error(), "reading %s", it->path().string());
    out[it->path().filename().string()] = std::move(*body);
  }
  // A failed increment ends the loop just as the last entry does. Without this check a partial map
  // would pass for the full set.
  if (ec) return Errs().Wrapf(base::Error::New(ec.message()), "reading %s", folder);
  return out;
}

// A true result means the PKI was regenerated for the current network type and CIDR, and makes
// doStart write the host kubeconfig again.
base::Result<bool> manager::ensurePKI() {
  const auto net = networkSettings_->Get();
  auto regenerated = pki->Ensure(net.NetworkType, net.TunnelryCIDR);
  if (!regenerated.ok()) return Errs().Wrap(regenerated.error(), "initializing PKI");
  return *regenerated;
}

// Clears the way before exposing: every TCP forward listed on outer port 6443 is removed, whatever
// its address or target, while forwards of other protocols on that port stay.
base::Error manager::exposeClusterPort(const base::Context& ctx) {
  auto listed = options.ports->ListExposed(ctx);
  if (!listed.ok()) return Errs().Wrap(listed.error(), "listing exposed ports");
  for (const auto& p : *listed) {
    if (p.Proto != "tcp" || p.OutPort != kAPIPort) continue;
    if (auto err = options.ports->Unexpose(ctx, p)) return Errs().Wrapf(err, "unexposing existing port %d", kAPIPort);
  }
  backend::ports::PortForward api;
  api.Proto = "tcp";
  // Loopback keeps the API reachable from the host alone, and it is the address waitForKubernetes
  // connects to.
  api.OutIp = "127.0.0.1";
  api.OutPort = kAPIPort;
  api.InIp = "127.0.0.1";
  api.InPort = kAPIPort;
  return options.ports->Expose(ctx, api);
}

base::Error manager::askUserToUnlock(const base::Context& ctx) {
  auto question = Errs().WithRecovery(Errs().New("The kubectl config is locked."), recovery::KubectlLocked);
  auto answer = options.notifier->DisplayQuestion(ctx, question);
  if (!answer.ok()) return Errs().Wrap(answer.error(), "displaying message box");
  // Any other answer leaves the lock file alone and is no error, so the caller simply goes on with
  // its remaining tries.
  if (*answer != "Unlock") return {};
  std::error_code ec;
  // A lock file that has vanished in the meantime sets no error code, so it counts as removed.
  fs::remove(options.lockFile, ec);
  if (ec) return Errs().Wrap(base::Error::New(ec.message()), "removing lock file");
  return {};
}

// Retries only while the config is locked; another error ends the loop at once. The question
// blocks the loop until DisplayQuestion returns, and the next try follows without a further wait.
base::Result<kubernetesconfig::RESTConfig> manager::initializeHostKubeconfigWithRetries(const base::Context& ctx) {
  bool asked = false;
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    auto rest = configLoader.initializeHostConfig();
    if (rest.ok()) return rest;
    if (!Errs().Is(rest.error(), ErrKubectlConfigLocked())) {
      return Errs().Wrap(rest.error(), "updating host Kubernetes config");
    }
    Log().Warnf("kubectl config locked: attempt %d/%d", attempt, kLockAttempts);
    if (ctx.WaitFor(options.lockRetryInterval)) return ctx.Cause();
    if (attempt == kAskAfterAttempt && !asked) {
      asked = true;
      Log().Infof("prompting user to allow us to delete kube.lock");
      // A failed dialog is only logged, since the lock may still be released by its holder before
      // the tries run out.
      if (auto err = askUserToUnlock(ctx)) Log().Warnf("displaying unlock dialog: %v", err);
    }
  }
  return ErrKubectlConfigLocked();
}

// Works in two polls, because a lease object can outlast the run that wrote it and its mere
// presence does not show a live kubelet. The first poll records the lease as found, the second
// waits for a renewal.
base::Error manager::waitForKubeletToConnectToApiServer(const base::Context& ctx, KubeClient& client) {
  Lease first;
  base::Error err = poll(ctx, options.pollInterval, [&]() -> base::Result<bool> {
    auto lease = client.GetLease(ctx, kLeaseNamespace, kNodeName);
    if (!lease.ok()) return Errs().Wrap(lease.error(), "getting lease for control plane node");
    if (!lease->found) {
      Log().Infof("lease for control plane node not found: %v", base::Errorf("leases %q not found", kNodeName));
      return false;
    }
    // This is a fixed baseline, never moved during the second poll. If it holds renew time
    // 5000000, another reading of 5000000 keeps waiting and 15000000 ends the wait.
    first = *lease;
    return true;
  });
  if (err) return Errs().Wrap(err, "polling apiserver");
  return poll(ctx, options.pollInterval, [&]() -> base::Result<bool> {
    auto lease = client.GetLease(ctx, kLeaseNamespace, kNodeName);
    if (!lease.ok()) return Errs().Wrapf(lease.error(), "getting lease for node %s", kNodeName);
    // A lease without a renew time has not been renewed.
    if (lease->found && lease->renewTimeMicros > first.renewTimeMicros) return true;
    Log().Infof("new lease has time %v, which is not after old lease time %v", lease->renewTimeMicros,
                first.renewTimeMicros);
    return false;
  });
}

base::Error manager::waitForKubernetes(const base::Context& ctx, const kubernetesconfig::RESTConfig& config) {
  Log().Infof("create Kubernetes client");
  auto rest = config;
  rest.Host = base::Sprintf("https://127.0.0.1:%d", kAPIPort);
  auto client = options.newKubeClient ? options.newKubeClient(rest)
                                      : base::Result<std::shared_ptr<KubeClient>>(Errs().New("no Kubernetes client"));
  if (!client.ok()) return Errs().Wrap(client.error(), "creating Kubernetes client");
  Log().Infof("wait for Kubernetes");
  updateState(startingEvent("waiting for kubelet to connect to apiserver"));
  if (auto err = waitForKubeletToConnectToApiServer(ctx, **client)) {
    return Errs().Wrap(err, "waiting for kubelet to connect to apiserver");
  }
  updateState(startingEvent("waiting for node to be ready"));
  base::Error err = poll(ctx, options.pollInterval, [&]() -> base::Result<bool> {
    auto nodes = (*client)->ListNodes(ctx);
    if (!nodes.ok()) {
      // A connection cut short is taken as an apiserver that is not steady yet, and the list is
      // asked for again after the next interval. Other errors end the wait.
      if (base::Is(nodes.error(), base::ErrEOF)) return false;
      return Errs().Wrap(nodes.error(), "listing nodes");
    }
    for (const auto& n : *nodes) {
      if (isNodeReady(n)) continue;
      std::vector<std::string> conds;
      for (const auto& c : n.Conditions) conds.push_back(base::Sprintf("%s/%s %s", c.Type, c.Status, c.Message));
      return Errs().Errorf("node %s not ready (%s)", n.Name, base::Join(conds, ", "));
    }
    return true;
  });
  if (err) return Errs().Wrap(err, "waiting for node to be ready");
  updateState(startingEvent("node is ready"));
  return {};
}

base::Error manager::doStart(const base::Context& ctx) {
  const auto s = settings->Get();
  // Being disabled is not a failure: the call succeeds and leaves the published state untouched.
  if (!s.KubernetesEnabled || s.UseWindowsContainers) {
    Log().Infof("cluster is disabled by config - not starting");
    return {};
  }
  Log().Infof("Starting kubernetes %v", StateJSON(state()));
  std::string step;
  // Reads step by reference, so step has to be set before the call it describes. With step at
  // "pulling images", that text becomes the state message and the prefix of the returned error.
  // While step is still empty, as in the kubox branch, the error's own message is used and the
  // error is returned unwrapped.
  auto fail = [&](const base::Error& err) -> base::Error {
    const std::string message = step.empty() ? err.Message() : step;
    updateState(failedToStartEvent(message, err));
    return step.empty() ? err : Errs().Wrap(err, step);
  };
  {
    // The lock covers just the replacement of the state and is gone before the long steps begin.
    // StartedAt is set last because the assignment before it overwrites the whole detail.
    std::lock_guard g(mutex);
    clusterState = settingsToStateDetail(s);
    clusterState.StartedAt = nowMillis();
  }
  if (state().Mode == "kubox") {
    Log().Infof("start kubox");
    if (base::Error err = createKuboxCluster(ctx)) {
      Log().Warnf("Failed to start kubox cluster: %s", err.Message());
      return fail(err);
    }
    Log().Infof("Kubernetes is up and running");
    updateState({kRunning, "Kubernetes is up and running", ""});
    return {};
  }
  Log().Infof("start kubeadm");
  updateState(startingEvent("pulling images"));
  step = "pulling images";
  if (auto err = pullImages(ctx)) return fail(err);

  updateState(startingEvent("preparing configuration"));
  Log().Infof("initializing PKI");
  step = "initializing PKI";
  auto regenerated = ensurePKI();
  if (!regenerated.ok()) return fail(regenerated.error());

  // Stays empty when the existing host config is kept, and that skips the health wait at the end.
  std::optional<kubernetesconfig::RESTConfig> rest;
  // New certificates make the credentials already in the host config stale, so a context that
  // exists is not enough after a regeneration.
  if (*regenerated || !configLoader.hasKubeContext()) {
    Log().Infof("updating Kubernetes config");
    step = "updating config";
    auto r = initializeHostKubeconfigWithRetries(ctx);
    if (!r.ok()) return fail(r.error());
    rest = *r;
  }
  Log().Infof("get Kubernetes PKI");
  step = "getting certificates";
  auto certs = pki->GetAll();
  if (!certs.ok()) return fail(certs.error());

  Log().Infof("get Kubernetes CNI");
  step = "getting CNI configuration";
  auto cni = getCNIConfig();
  if (!cni.ok()) return fail(cni.error());

  Log().Infof("exposing Kubernetes API");
  step = "exposing apiserver port";
  if (auto err = exposeClusterPort(ctx)) return fail(err);

  updateState(startingEvent("starting Kubernetes"));
  Log().Infof("call lifecycle endpoint to start Kubernetes");
  step = "starting Kubernetes";
  osmason::common::client::StartKubernetesRequest req;
  req.PKI = std::move(*certs);
  req.CNI = std::move(*cni);
  req.BinariesImage = ::norvak::kubernetes::images::BinariesImage(imagesRepository());
  // An unset features callback counts as the feature being off.
  req.ReportErrors = options.features && options.features(ctx, "KubernetesReportErrors");
  if (auto err = options.vm->StartKubernetes(ctx, req)) return fail(err);

  updateState(startingEvent("starting tunnelry-controller and storage-provisioner"));
  Log().Infof("ensure Kubernetes controllers are running");
  step = "starting controllers";
  if (auto err = options.vm->EnsureKubeControllers(ctx)) return fail(err);

  if (rest) {
    step = "waiting for Kubernetes to be healthy";
    if (auto err = waitForKubernetes(ctx, *rest)) return fail(err);
  }
  Log().Infof("Kubernetes is up and running");
  updateState({kRunning, "Kubernetes is up and running", ""});
  return {};
}

// Failures are published as a failed stop and returned as they came, without the wrapping that
// doStart adds.
base::Error manager::doStop(const base::Context& ctx) {
  Log().Infof("stopping Kubernetes");
  updateState(stoppingEvent("stopping Kubernetes"));
  // Takes the mode from the state and does not read the settings again, so the branch follows what
  // the state records and not a setting changed since.
  if (state().Mode == "kubox") {
    Log().Infof("Deleting kubox cluster");
    if (base::Error err = deleteKuboxCluster(ctx)) {
      updateState(failedToStopEvent("failed to stop kubox", err));
      return err;
    }
    updateState({kStopped, "Kubernetes is stopped", ""});
    return {};
  }
  Log().Infof("Stopping VM Kubernetes");
  if (auto err = options.vm->StopKubernetes(ctx)) {
    updateState(failedToStopEvent("failed to stop kubernetes", err));
    return err;
  }
  updateState({kStopped, "Kubernetes is stopped", ""});
  return {};
}

}  // namespace norvak::corehost::kubernetes
