/*
 * Starts, stops and resets the single-node cluster and looks after the processes this needs. A
 * start writes the host's PKI and CNI files, resets the cluster if they no longer fit it, starts
 * the CRI shim, runs kubeadm init in the background if needed, starts the kubelet and waits for
 * the system pods. Two marker files, kubelet-enabled and kubelet-disabled, carry the state between
 * calls, so that a repeated start or stop returns early. Children and background tasks are kept in
 * lists guarded by mu_.
 */
#include "osmason/pkg/init/pkg/kubernetes/kubernetes.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "osmason/pkg/init/pkg/kubernetes/log.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/init/pkg/kubernetes/cache.h"
#include "osmason/pkg/init/pkg/kubernetes/control.h"
#include "osmason/pkg/init/pkg/kubernetes/drift.h"
#include "osmason/pkg/init/pkg/kubernetes/files.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::init::kubernetes {

namespace {

namespace fs = std::filesystem;

constexpr const char* kKubeletConf = "/etc/kubernetes/kubelet.conf";
constexpr const char* kKubeletEnabled = "/run/kubelet-enabled";
constexpr const char* kKubeletDisabled = "/run/kubelet-disabled";
constexpr const char* kCriSocket = "/var/run/cri-norvakd.sock";
constexpr const char* kKubeadmConfig = "/tmp/kubeadm.yaml";

// 1: present, 0: absent, or the failure of the look.
base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent: any other failure must not pass for a missing marker, because
  // callers start or stop the cluster by the answer.
  if (errno == ENOENT) return false;
  return base::PathErrno("stat", path, errno);
}

// A file that is already gone is a success, so a start or stop that broke off half way can be
// repeated.
base::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  return {};
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::NewPathError("unlinkat", path, base::Errno(ec.value()));
  return {};
}

base::Error WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  return platform::atomicwriter::WriteFile(path, content, mode);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that fails to open need not set errno, so ENOENT stands in for zero.
  if (!in) return base::PathErrno("open", path, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The spans carry the attribute that keeps them in the sample.
std::pair<base::Context, telemetry::Span> Span(const base::Context& ctx, const char* name) {
  telemetry::SpanOptions o;
  o.attributes.push_back(telemetry::KeyValue("nd.sample", true));
  return telemetry::StartSpan(ctx, name, std::move(o));
}

// Records the operation's outcome on its span and ends it.
void Finish(telemetry::Span& span, const base::Error& err, const char* failure) {
  if (err) {
    span.RecordError(err);
    span.SetStatus(telemetry::StatusCode::Error, failure);
  } else {
    span.SetStatus(telemetry::StatusCode::Ok);
  }
  span.End();
}

}  // namespace

Node::Node(Config cfg) : cfg_(std::move(cfg)) {}

// Kills the children first, so that the monitor tasks waiting for them can end. The tasks are
// moved out under the lock but cleared after it is released, because each monitor takes mu_ to
// remove its child from the list.
Node::~Node() {
  std::list<base::Task> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto& c : children_) {
      if (c->Pid() > 0) ::kill(c->Pid(), SIGKILL);
    }
    tasks.swap(tasks_);
  }
  tasks.clear();
}

// Finished tasks stay in the list until the next start drops them here.
void Node::reap() {
  std::lock_guard lock(mu_);
  tasks_.remove_if([](const base::Task& t) { return t.Finished(); });
}

void Node::report(bool reportErrors, const base::Error& err, const std::string& what) {
  if (reportErrors && cfg_.report) cfg_.report(base::Wrap(err, what));
}

// The order matters throughout: the files are written before the configuration is checked, the
// cache is filled before kubeadm is needed, and the shim is up before the kubelet that connects to
// its socket. A failure goes to the caller and, with reportErrors, to cfg_.report as well.
base::Error Node::StartKubernetes(const base::Context& parent, const std::map<std::string, std::string>& pki,
                                  const std::map<std::string, std::string>& cni, const std::string& binariesImage,
                                  bool reportErrors) {
  reap();
  Log().Info("starting the cluster");
  auto [ctx, span] = Span(parent, "Start Kubernetes");
  // The background kubeadm init ends with the start.
  auto [init_ctx, init_cancel] = base::WithCancel(ctx);
  base::ScopedCancel end_init(init_cancel);
  // The steps sit in a lambda so that each early return still passes through the reporting and the
  // end of the span below.
  auto run = [&]() -> base::Error {
    if (pki.empty()) return Kube().New("pki is required");
    if (cni.empty()) return Kube().New("cni is required");
    if (binariesImage.empty()) return Kube().New("binariesImage is required");

    std::string pki_dir = cfg_.P(kGivenPKI);
    // WriteTree only adds and overwrites; without this a file the host no longer sends would stay
    // behind and show up as a difference.
    if (auto err = RemoveAll(pki_dir)) return Kube().Wrapf(err, "removing existing kubernetes PKI from %s", pki_dir);
    std::error_code ec;
    // WriteTree makes only the last folder of its root, so the parent has to exist; if this fails,
    // the write below reports it.
    fs::create_directories(fs::path(pki_dir).parent_path(), ec);
    // Private keys are root's only, and no name leaves the folder.
    if (auto err = WriteTree(pki, pki_dir, PKIFileMode)) return Kube().Wrapf(err, "writing Kubernetes PKI to %s", pki_dir);

    std::string cni_dir = cfg_.P("/var/lib/cni/conf");
    fs::create_directories(cni_dir, ec);
    // The umask can narrow the mode of a new folder, and an existing one keeps its own, so the
    // mode is set explicitly.
    if (!ec && ::chmod(cni_dir.c_str(), 0755) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) return Kube().Wrapf(base::NewPathError("mkdir", cni_dir, base::Errno(ec.value())), "chmod 0755 %s", cni_dir);
    // The network configuration can carry its plugins' credentials: root's only.
    for (const auto& [name, content] : cni) {
      // One call for each entry, so that the error names the file that failed.
      if (auto err = WriteTree({{name, content}}, cni_dir, [](const std::string&) { return mode_t{0600}; })) {
        return Kube().Wrapf(err, "writing %s", cni_dir + "/" + name);
      }
    }

    Log().Info("checking configuration");
    // Compares the PKI just written with the copy that kubeadmInit stored after the cluster was
    // made.
    configChecker checker{cfg_.P(kKubeletConf), cfg_.P("/var/lib/kubeadm/current-cri"),
                          [this] { return diff(cfg_.P(kStoredPKI), cfg_.P(kGivenPKI)); }};
    auto reset = checker.requiresReset();
    if (!reset) return Kube().Wrap(reset.error(), "checking kubernetes configuration");
    if (*reset) {
      // The reset runs kubeadm from the cache, so the cache must be filled before it.
      if (auto err = populateCache(ctx, cfg_, binariesImage)) return Kube().Wrap(err, "populating kubernetes cache");
      if (auto err = ResetKubernetes(ctx)) return Kube().Wrap(err, "resetting cluster due to configuration drift");
    }
    // A reset deletes the cache, so it is filled again here; without a reset this is the only
    // call.
    if (auto err = populateCache(ctx, cfg_, binariesImage)) return Kube().Wrap(err, "populating kubernetes cache");

    Log().Info("installing cni plugins");
    if (auto err = unTarFile(cfg_.P(std::string(kCacheDir) + "/cni.tgz"), cfg_.P("/var/lib/cni-plugins/bin"), 0755)) {
      return Kube().Wrap(err, "installing cni plugins");
    }

    auto enabled = Exists(cfg_.P(kKubeletEnabled));
    if (!enabled) return Kube().Wrap(enabled.error(), "checking if kubelet enabled");
    // The marker is written once the kubelet has been started, so a second start ends here without
    // launching the processes again or waiting for the pods.
    if (*enabled) {
      Log().Info("cluster already started");
      return {};
    }

    Log().Info("start cri-norvakd");
    auto shim = prepare("cri-norvakd", cfg_.P("/usr/bin/cri-norvakd"),
                        {"--norvak-endpoint", "unix://" + cfg_.P("/run/guest-services/cri-norvakd-proxy.sock"),
                         "--pod-infra-container-image", cfg_.pause_image, "--network-plugin=cni",
                         "--cni-conf-dir=" + cfg_.P("/etc/cni/net.d"), "--cni-bin-dir=" + cfg_.P("/var/lib/cni-plugins/bin")});
    if (!shim) return base::Errorf("creating logger: %w", shim.error());
    if (auto err = startAndMonitor(*shim, "cri-norvakd", reportErrors)) return Kube().Wrap(err, "starting cri-norvakd");
    if (auto err = waitForCriNorvakd(ctx)) return Kube().Wrap(err, "waiting for cri-norvakd");

    auto inited = Exists(cfg_.P(kKubeletConf));
    if (!inited) return Kube().Wrap(inited.error(), "checking if kubeadm init run");
    // kubeadm init must run beside the rest: it waits for the kubelet to bring up the control
    // plane, while the kubelet's start below waits for the kubelet.conf that init writes. Run in
    // sequence, each would wait for the other.
    if (!*inited) {
      Log().Info("kubeadm init starting in background");
      std::lock_guard lock(mu_);
      tasks_.emplace_back("kubeadm init", [this, c = init_ctx, reportErrors] {
        if (auto err = kubeadmInit(c)) {
          Log().Errorf("failed to run kubeadm init: %v", err);
          report(reportErrors, err, "kubeadm init");
          return;
        }
        Log().Info("kubeadm init finished");
      });
    } else {
      Log().Info("kubeadm init already run");
    }

    std::string disabled = cfg_.P(kKubeletDisabled);
    // startKubelet returns success without starting anything while this marker is there, and a
    // stop or reset leaves it behind.
    if (auto err = RemoveIfPresent(disabled)) return Kube().Wrapf(err, "removing %s", disabled);
    if (auto err = startKubelet(ctx, reportErrors)) return Kube().Wrap(err, "starting kubelet");
    std::string enabled_path = cfg_.P(kKubeletEnabled);
    if (auto err = WriteFile(enabled_path, "", 0644)) return Kube().Wrapf(err, "writing %s", enabled_path);

    Log().Info("kubelet started, waiting for cluster to become healthy");
    // The three labels share one name and differ in value, which is why the checker keys its map
    // by value.
    return newHealthChecker(cfg_).waitForSystemPods(
        ctx, {"io.kubernetes.container.name=coredns", "io.kubernetes.container.name=kube-controller-manager",
              "io.kubernetes.container.name=kube-apiserver"});
  };
  auto err = run();
  if (err) report(reportErrors, err, "kubernetes start");
  Finish(span, err, "failed to start cluster");
  return err;
}

base::Result<std::shared_ptr<base::Command>> Node::prepare(const std::string& log_name, const std::string& program,
                                                           std::vector<std::string> args) {
  int fd = -1;
  if (cfg_.new_logger) {
    auto got = cfg_.new_logger(log_name);
    if (!got) return got.error();
    fd = *got;
  } else {
    fd = ::dup(2);
    if (fd < 0) return base::Errno(errno);
  }
  auto path = lookPath(cfg_, program);
  // If the lookup fails, the name is used as given, which leaves the failure to Start.
  auto cmd = std::make_shared<base::Command>(path ? *path : program, std::move(args));
  cmd->Stdout = base::Stdio::Fd(fd);
  cmd->Stderr = base::Stdio::Fd(fd);
  // The logger's descriptor is the child's from here on, closed once the command goes. Its
  // holder is made in place and never copied: a copy's end would close the descriptor before
  // the child is given it, and the number could by then be another file's.
  struct Owned {
    explicit Owned(int f) : fd(f) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { ::close(fd); }
    int fd;
  };
  auto owned = std::make_shared<Owned>(fd);
  // The returned pointer's deleter holds both the command and the descriptor, and lets go of the
  // command first so that the descriptor outlives it.
  return std::shared_ptr<base::Command>(cmd.get(), [cmd, owned](base::Command*) mutable {
    cmd.reset();
    owned.reset();
  });
}

// Starts the command and leaves a task waiting for its end. An error returned here concerns the
// start alone; a later exit is logged and, if unexpected, reported by the task.
base::Error Node::startAndMonitor(std::shared_ptr<base::Command> cmd, const std::string& name, bool reportErrors) {
  cmd->WaitDelay = std::chrono::milliseconds(100);
  if (auto err = cmd->Start()) return err;
  // Held until both lists are filled; a child that exits at once makes its monitor wait here
  // before it removes the entry.
  std::lock_guard lock(mu_);
  children_.push_back(cmd);
  tasks_.emplace_back("monitor " + name, [this, cmd, name, reportErrors] {
    auto err = cmd->Wait();
    {
      std::lock_guard lock(mu_);
      children_.remove(cmd);
    }
    if (!err) {
      Log().Infof("cmd %s stopped", name);
      return;
    }
    Log().Infof("cmd %s exited: %v", name, err);
    int sig = cmd->TermSignal();
    // StopKubernetes and the destructor end children by signal, so a kill or a cancelled context
    // is no fault to report.
    if (base::Is(err, base::ErrCanceled) || sig == SIGKILL || sig == SIGTERM) return;
    report(reportErrors, err, "monitoring " + name);
  });
  return {};
}

// Sleeps before each look, so even a socket that is already there costs one poll interval. A
// failed look other than "absent" ends the wait.
base::Error Node::waitForCriNorvakd(const base::Context& ctx) {
  for (;;) {
    if (ctx.WaitFor(cfg_.poll)) return ctx.Cause();
    Log().Info("waiting for cri-norvakd to be ready...");
    auto there = Exists(cfg_.P(kCriSocket));
    if (!there) return there.error();
    if (*there) return {};
  }
}

// Any failed stat counts as "not yet", so only the context can end the wait without the file; its
// end is worded as a timeout even if it was cancelled.
base::Error Node::waitForKubeletConfig(const base::Context& ctx) {
  std::string path = cfg_.P(kKubeletConf);
  for (;;) {
    if (ctx.WaitFor(cfg_.poll)) return Kube().Errorf("timeout waiting for kubelet config to appear: %s", path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
  }
}

// Waits for what the kubelet needs, kubelet.conf and the cgroups, and only then launches it. The
// first comes from kubeadm init, which may still be running in the background.
base::Error Node::startKubelet(const base::Context& ctx, bool reportErrors) {
  std::string disabled = cfg_.P(kKubeletDisabled);
  auto off = Exists(disabled);
  if (!off) return Kube().Wrap(off.error(), "checking if kubelet disabled");
  if (*off) {
    Log().Infof("will not start kubelet: %s file is present", disabled);
    return {};
  }
  std::string conf = cfg_.P(kKubeletConf);
  Log().Info("waiting for " + conf);
  if (auto err = waitForKubeletConfig(ctx)) return Kube().Wrapf(err, "waiting for %s", conf);
  Log().Info(conf + " has arrived");
  std::string manifests = cfg_.P("/etc/kubernetes/manifests");
  std::error_code ec;
  fs::create_directories(manifests, ec);
  if (ec) return Kube().Wrapf(base::NewPathError("mkdir", manifests, base::Errno(ec.value())), "creating %s", manifests);
  auto text = ReadFile(conf);
  if (!text) return Kube().Wrapf(text.error(), "reading file %s", conf);
  // The node must keep the name the cluster was made with, so it is read from the identity in
  // kubelet.conf; the shorter name is the fallback.
  std::string node = text->find("system:node:norvak-for-desktop") != std::string::npos ? "norvak-for-desktop"
                                                                                         : "norvak-desktop";
  auto v2 = isCgroupV2(cfg_);
  if (!v2) return base::Errorf("failed to check cgroups type: %v", v2.error());
  // The unified hierarchy has the two groups directly below its root, the older one below the cpu
  // controller.
  std::vector<std::string> cgroups = *v2 ? std::vector<std::string>{cfg_.P("/sys/fs/cgroup/kubepods"),
                                                                    cfg_.P("/sys/fs/cgroup/podruntime")}
                                         : std::vector<std::string>{cfg_.P("/sys/fs/cgroup/cpu/kubepods"),
                                                                    cfg_.P("/sys/fs/cgroup/cpu/podruntime")};
  // Looks every 100 ms for at most 60 s, so a missing group fails the start and not the kubelet
  // later.
  if (auto err = waitForFiles(ctx, cgroups, std::chrono::seconds(60), std::chrono::milliseconds(100))) {
    return Kube().Wrapf(err, "waiting for [%s %s]", cgroups[0], cgroups[1]);
  }
  auto kubelet = prepare("kubelet", "kubelet",
                         {"--kubeconfig=" + conf, "--config", cfg_.P("/etc/kubeadm/kubelet.yaml"),
                          "--bootstrap-kubeconfig=" + cfg_.P("/etc/kubernetes/bootstrap-kubelet.conf"),
                          "--hostname-override=" + node, "--container-runtime-endpoint", "unix://" + cfg_.P(kCriSocket)});
  if (!kubelet) return base::Errorf("creating logger: %w", kubelet.error());
  return startAndMonitor(*kubelet, "kubelet", reportErrors);
}

// Fills the advertise address into the kubeadm template, runs init and then records what the
// cluster was made with. The records come last: after a failed init they are not written, so the
// next start does not take the cluster for a finished one.
base::Error Node::kubeadmInit(const base::Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(cfg_.api_host_name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Kube().Wrapf(base::Error::New(::gai_strerror(rc)), "lookup host %s", cfg_.api_host_name);
  std::string first;
  if (res) {
    char buf[INET6_ADDRSTRLEN] = {};
    // AF_UNSPEC allows both families, and the address sits in a different structure for each; only
    // the first result is used.
    const void* a = res->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
    if (::inet_ntop(res->ai_family, a, buf, sizeof(buf))) first = buf;
    ::freeaddrinfo(res);
  }
  if (first.empty()) return Kube().New(cfg_.api_host_name + " resolved to 0 IPs");

  std::string tmpl_path = cfg_.P("/etc/kubeadm/kubeadm.yaml.in");
  auto tmpl = ReadFile(tmpl_path);
  if (!tmpl) return Kube().Wrapf(tmpl.error(), "reading file %s", tmpl_path);
  // Replaces the first occurrence only; a template without the placeholder is used unchanged.
  if (auto at = tmpl->find("%ADVERTISEADDRESS%"); at != std::string::npos) {
    tmpl->replace(at, std::string_view("%ADVERTISEADDRESS%").size(), first);
  }
  std::string config = cfg_.P(kKubeadmConfig);
  if (auto err = WriteFile(config, *tmpl, 0644)) return Kube().Wrapf(err, "writing file %s", config);
  if (auto err = invoke(ctx, cfg_, "kubeadm", {"init", "--ignore-preflight-errors=all", "--config", config})) {
    return Kube().Wrapf(err, "running \"kubeadm init --ignore-preflight-errors=all --config  %s\"", config);
  }
  std::string cri = cfg_.P("/var/lib/kubeadm/current-cri");
  std::error_code ec;
  fs::create_directories(fs::path(cri).parent_path(), ec);
  if (auto err = WriteFile(cri, kExpectedCRI, 0644)) return Kube().Wrapf(err, "writing file %s", cri);
  std::string given = cfg_.P(kGivenPKI), kubeadm_dir = cfg_.P("/var/lib/kubeadm/");
  // Copying the folder pki into /var/lib/kubeadm/ yields the path in kStoredPKI, the left side of
  // the next start's comparison.
  if (auto err = invoke(ctx, cfg_, "cp", {"-r", given, kubeadm_dir})) {
    return Kube().Wrapf(err, "copying %s to %s", given, kubeadm_dir);
  }
  return {};
}

// Does nothing when the disabled marker exists. That marker is written last, so a stop that failed
// half way runs all its steps again when repeated.
base::Error Node::StopKubernetes(const base::Context& parent) {
  std::string disabled = cfg_.P(kKubeletDisabled);
  auto off = Exists(disabled);
  if (!off) return Kube().Wrapf(off.error(), "stat %s", disabled);
  if (*off) {
    Log().Info("cluster already stopped");
    return {};
  }
  Log().Info("stopping the cluster");
  auto [ctx, span] = Span(parent, "Stop Kubernetes");
  auto run = [&]() -> base::Error {
    std::string enabled = cfg_.P(kKubeletEnabled);
    // Removed first, so that even after a failed stop the next start does not take the cluster for
    // running.
    if (auto err = RemoveIfPresent(enabled)) return Kube().Wrapf(err, "removing %s", enabled);
    // The kubelet has to go before the containers, since it would start them again.
    if (auto err = killProcesses(cfg_, {"kubelet", "kube-apiserver", "cri-norvakd"})) {
      return Kube().Wrap(err, "stopping running processes");
    }
    if (auto err = stopRunningKubernetesContainers(ctx, cfg_)) {
      return Kube().Wrap(err, "stopping running kubernetes containers");
    }
    if (auto err = WriteFile(disabled, "", 0644)) return Kube().Wrapf(err, "writing %s", disabled);
    Log().Info("cluster stopped");
    return {};
  };
  auto err = run();
  Finish(span, err, "failed to stop cluster");
  return err;
}

// Stops the cluster and removes its state, so that the next start runs kubeadm init anew. The CNI
// configuration is kept by covering its folder with a mount while the reset works.
base::Error Node::ResetKubernetes(const base::Context& parent) {
  Log().Info("resetting the cluster");
  auto [ctx, span] = Span(parent, "Reset Kubernetes");
  auto run = [&]() -> base::Error {
    if (auto err = StopKubernetes(ctx)) return Kube().Wrap(err, "stopping kubernetes");
    std::string net_d = cfg_.P("/etc/cni/net.d");
    // With the cover in place, whatever is deleted in net.d during the reset does not reach the
    // real files beneath it.
    if (auto err = makeBindMount(cfg_.P("/tmp/do-not-delete-cni-config"), net_d, 0700, false)) {
      return Kube().Wrap(err, "preserving cni config");
    }
    std::string kubeadm = cfg_.P(std::string(kCacheDir) + "/kubeadm");
    auto cached = Exists(kubeadm);
    // Without a cached kubeadm its own reset is skipped and only the folders below are removed;
    // StartKubernetes fills the cache beforehand.
    if (cached && *cached) {
      if (auto err = invoke(ctx, cfg_, kubeadm, {"reset", "--force"})) return Kube().Wrap(err, "resetting kubeadm");
    }
    // Until a later init writes current-cri again, requiresReset keeps answering true, so a start
    // that breaks off in between is followed by another reset.
    for (const auto& p : {cfg_.P(kCacheDir), cfg_.P("/var/lib/kubeadm/current-cri")}) {
      if (auto err = RemoveAll(p)) return Kube().Wrapf(err, "removing file %s", p);
    }
    for (const auto& p : {cfg_.P("/etc/kubernetes/pki"), cfg_.P("/var/lib/cri-norvakd")}) {
      if (auto err = RemoveAll(p)) return Kube().Wrapf(err, "removing %s", p);
    }
    // Uncovers the real folder; MNT_DETACH lets this succeed even if something still has the mount
    // in use.
    if (::umount2(net_d.c_str(), MNT_DETACH) != 0) {
      return Kube().Wrap(base::PathErrno("umount", net_d, errno), "restoring cni config");
    }
    return {};
  };
  auto err = run();
  Finish(span, err, "failed to reset cluster");
  return err;
}

base::Error Node::EnsureKubeControllers(const base::Context& ctx) { return kubernetes::EnsureKubeControllers(ctx, cfg_); }

}  // namespace norvak::osmason::init::kubernetes
