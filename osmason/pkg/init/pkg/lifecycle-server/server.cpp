/*
 * Brings up and stops the daemons of a VM that runs a container engine, and serves a small HTTP
 * API on a unix socket for controlling them. New reads flag files and builds the parts; Start
 * hands two task lists to services::Start, one with the HTTP server and one with the daemons and
 * proxies. Proxy listeners stand between clients and the engine, and a group of them closes and
 * reopens around the daemon's stops and starts. The proxies share proxy_lock_ and the backend
 * client with the proxy control server. The order is New, Start, then the run function Start
 * returns.
 */
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/kubernetes/images/engine.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/netutil/address.h"
#include "common/pkg/profiling/profiling.h"
#include "common/pkg/proxy/proxycontrol/proxycontrol.h"
#include "common/pkg/sealcell/mount-approver/engine.h"
#include "common/pkg/socketforward/session.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/common/logging/logging.h"
#include "osmason/pkg/init/pkg/lifecycle-server/ns.h"
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"
#include "osmason/pkg/init/pkg/wasm/wasm.h"
#include "osmason/pkg/init/pkg/norvakd/host.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/common/client/client.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::lifecycle {

namespace {

namespace fs = std::filesystem;

// The logger is allocated once, on first use, and not freed, so code that still logs while static
// objects are being destroyed finds it alive.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("lifecycle-server"));
  return *log;
}

// Both profiling routes use this one path: start writes here and stop sends the same file back, so
// a new profile takes the place of the last.
constexpr const char* kProfile = "/var/log/server.prof";
// Names of the VM's internal domain, answered by its name service.
// How long a listener on the services network waits for init's network task to give the
// namespace its address (it waits for the host's settings first).
constexpr base::Duration kGatewayAddressWait = std::chrono::seconds(60);
constexpr const char* kHostName = "host.norvak.internal";
constexpr const char* kHTTPProxyName = "http.proxy.norvak.internal";
constexpr const char* kRegistryProxyName = "registry.norvak.internal";

// One lock per group of HTTP routes, held for the whole request. The five Kubernetes routes
// exclude one another, and so do the two wasm routes, but a long Kubernetes pull does not hold up
// a wasm install. They are globals, so they are shared by all Server objects in the process.
std::mutex g_kube_lock, g_wasm_lock;

// The VM's own launch of the engine daemon.
std::shared_ptr<norvakd::Config> VMDaemon(const Options& opts, bool wsl2) {
  // Only values copied out of opts go into the closures below, because they are called after this
  // function has returned and must not refer to its parameters.
  auto cfg = std::make_shared<norvakd::Config>();
  bool local = platform::kernel::Get().Local();
  std::string backend_socket = opts.hostServices + "/backend.sock";
  auto new_logger = opts.newLogger;
  cfg->prepare = [local, backend_socket, new_logger](const base::Context& ctx) -> base::Error {
    // The NFS services, the metrics port and the iptables lock are made ready while the
    // container runtime comes up; any failure fails the daemon's start.
    std::mutex m;
    std::vector<base::Error> errs;
    auto note = [&](base::Error err) {
      std::lock_guard lock(m);
      if (err) errs.push_back(err);
    };
    {
      // The tasks write to errs and m by reference, so their list lives in an inner scope: leaving
      // it has to finish the tasks before errs is read below without the lock.
      std::list<base::Task> tasks;
      tasks.emplace_back("nfs", [&, ctx] {
        // On the local VM these would be this machine's own services.
        if (local) {
          // Only the NFS step is left out on the local VM; the metrics and iptables tasks and the
          // wait for containerd still run.
          Log().Info("the local VM does not start the NFS client services: they would be this machine's");
          return;
        }
        norvakd::NFSOptions nfs;
        nfs.new_logger = new_logger;
        note(norvakd::startNFS(ctx, nfs));
      });
      tasks.emplace_back("metrics", [&, backend_socket] {
        auto client = common::backendclient::New("lifecycle-server", backend_socket);
        note(norvakd::exposeMetrics(*client));
      });
      tasks.emplace_back("iptables", [&] { note(norvakd::ensureIPTablesReady()); });
      Log().Info("waiting for containerd to be ready");
      // Woken by the socket's folder changing, so containerd is seen as soon as it listens.
      auto c = socketforward::DialLocalSocket(ctx, socketforward::PeerType::Engine, norvakd::kContainerdSocket, false);
      if (!c.ok()) note(base::Wrap(c.error(), "dialing containerd"));
    }
    // The failure recorded first is the one returned. If iptables fails and then NFS does, the
    // caller sees the iptables error and the NFS one is dropped.
    if (!errs.empty()) return errs.front();
    Log().Info("containerd is ready");
    return {};
  };
  // The addresses are looked up when this function is called, not when the config is built, so
  // Server::New does not need a working network. If either lookup fails, no command line is
  // produced.
  cfg->command = [wsl2](const base::Context&)
      -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
    auto host = norvakd::resolveHostIP(kHostName);
    if (!host) return base::Wrap(host.error(), "resolving host IP");
    auto ip = norvakd::getIPv4Address("eth0");
    if (!ip) return base::Wrap(ip.error(), "getting IP address");
    std::vector<std::string> argv = {norvakd::kProgram, "--config-file",  norvakd::kConfigFile,
                                     "--containerd",    norvakd::kContainerdSocket, "--pidfile",
                                     norvakd::kPidFile, "--swarm-default-advertise-addr=" + *ip,
                                     "--host-gateway-ip", *host};
    // The daemon's own outgoing HTTP and HTTPS requests go to port 3128 of the proxy name, while
    // no_proxy exempts the registry name so that it is reached directly.
    std::vector<std::string> env = {base::Sprintf("http_proxy=%s:3128", kHTTPProxyName),
                                    base::Sprintf("https_proxy=%s:3128", kHTTPProxyName),
                                    base::Sprintf("no_proxy=%s", kRegistryProxyName),
                                    "NORVAK_INSECURE_NO_IPTABLES_RAW=1"};
    (void)wsl2;
    return std::make_pair(argv, env);
  };
  // Readiness is tested on the daemon's raw socket rather than through the proxies, so the answer
  // comes from the engine itself and does not depend on the proxy listeners accepting.
  cfg->ready = EnginePing("unix://" + opts.rawSocket);
  cfg->placed = [](pid_t pid) { return norvakd::addToCgroup(pid, "restricted"); };
  cfg->post = norvakd::BackendPoster(opts.hostServices + "/backend.sock");
  auto fd = opts.newLogger("norvakd");
  // A logger that can't be created is not an error here: log_fd keeps its default and the daemon
  // is still launched. startProcess is stricter and fails in the same case.
  if (fd) cfg->log_fd = *fd;
  return cfg;
}

}  // namespace

// Builds a readiness check that can be run later, as host is copied into it. For a unix socket it
// first waits for the listener and then polls the API; other hosts go straight to the polling. The
// ten seconds are the client's own timeout, while the wait as a whole follows the context.
std::function<base::Error(const base::Context&)> EnginePing(const std::string& host) {
  return [host](const base::Context& ctx) -> base::Error {
    Log().Info("waiting for Norvak API to respond");
    auto client = engineclient::client::NewClientWithOpts(
        {engineclient::client::WithHost(host), engineclient::client::WithTimeout(std::chrono::seconds(10))});
    if (!client) return base::Wrap(client.error(), "creating a norvak client");
    // The engine's socket appears when it listens: waiting for it by its folder's changes
    // lets the first ping, queued until the engine serves, be the one that answers.
    if (host.starts_with("unix://")) {
      auto listening = socketforward::DialLocalSocket(ctx, socketforward::PeerType::Engine, host, false);
      // A failed dial ends the check only when the context has ended as well. Otherwise the API
      // wait below still runs and decides the result.
      if (!listening.ok() && ctx.Err()) return base::Wrap(ctx.Err(), "waiting for engine");
    }
    return engineapi::WaitForEngineWithContext(ctx, **client);
  };
}

// Reads a flag file as a boolean, accepting the same spellings as Go's strconv.ParseBool.
// Surrounding white space is trimmed, so a file holding "true" and a newline gives true, while
// "yes", "tRUE" or an empty file is an error. A missing file is an error too, not false.
base::Result<bool> ReadBool(const std::string& path) {
  std::ifstream in(path);
  // The standard library need not set errno when a stream fails to open, so ENOENT stands in when
  // it is zero and the error still carries a cause.
  if (!in) return base::PathErrno("open", path, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text(base::TrimSpace(ss.str()));
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Errorf("parsing %q from %s: invalid syntax", text, path);
}

Server::Server(Options opts) : opts_(std::move(opts)) {}

// Builds all parts but starts none of them. Flags come first because later steps branch on them,
// and the first failure returns its error and destroys the half-built server. The Kestrun engine
// is not built here but in its own task, since it needs the list of distributions.
base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  // Set before opts is moved, since VMDaemon and startProcess call newLogger without testing it.
  if (!opts.newLogger) opts.newLogger = [](const std::string& name) { return common::logging::NewLogger(name); };
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  struct stat st {};
  // Only the marker's existence counts, not its content; a stat that fails for whatever reason
  // means the VM is treated as not being WSL 2.
  s->wsl2 = ::stat(s->opts_.wslMarker.c_str(), &st) == 0;
  auto snap = ReadBool(s->opts_.snapshotterFlag);
  if (!snap) return snap.error();
  auto iso = ReadBool(s->opts_.isolationFlag);
  if (!iso) return iso.error();
  s->snapshotter = *snap;
  s->kestrun = *iso;
  s->backend_ = common::backendclient::New("lifecycle-server", s->opts_.hostServices + "/backend.sock");
  // mount_approver_ is set only in this branch, so elsewhere a null pointer stands for Kestrun
  // being switched off.
  if (s->kestrun) {
    auto engine = sealcell::mount_approver::newNorvakClient("unix://" + s->opts_.rawSocket);
    if (!engine) return engine.error();
    auto approver = std::make_shared<sealcell::mount_approver::MountApprover>(
        NewApproverBackend(s->backend_), sealcell::mount_approver::NewEngine(*engine), s->wsl2, s->opts_.guestServices);
    s->mount_approver_ = std::make_shared<MountApprover>(s->backend_, std::move(approver));
  }
  // The logger must be filled in before the next line passes the Kubernetes options to the node.
  if (!s->opts_.kubernetes.new_logger) s->opts_.kubernetes.new_logger = s->opts_.newLogger;
  s->kube_ = std::make_unique<kubernetes::Node>(s->opts_.kubernetes);
  // A launch configuration given in the options replaces the VM's own one entirely, with its
  // prepare, ready and post steps.
  auto daemon = s->opts_.daemon ? s->opts_.daemon : VMDaemon(s->opts_, s->wsl2);
  s->norvakd_ = std::make_unique<norvakd::Norvakd>(*daemon);
  if (!s->opts_.kestrun.new_logger) s->opts_.kestrun.new_logger = s->opts_.newLogger;
  return s;
}

std::vector<services::Task> Server::ListVital() {
  return {{"http server", [this](const base::Context& c) { return startHTTPServer(c); }}};
}

// Chooses the tasks from the flags New has read. Without WSL 2, with the snapshotter and without
// Kestrun the list is containerd, snapshotter, syncwright, proxy control, norvakd. The daemon
// comes last, after containerd, whose socket its prepare step waits for, and after the proxy
// control server.
std::vector<services::Task> Server::List() {
  std::vector<services::Task> tasks;
  tasks.push_back({"containerd", [this](const base::Context& c) {
                     return startProcess(c, "containerd", opts_.containerd, opts_.containerdArgs);
                   }});
  if (snapshotter) {
    tasks.push_back({"snapshotter", [this](const base::Context& c) {
                       return startProcess(c, "stargz-snapshotter", opts_.snapshotter, {});
                     }});
  }
  if (!wsl2) tasks.push_back({"syncwright", [this](const base::Context& c) { return startSyncwright(c); }});
  if (kestrun) {
    tasks.push_back({"kestrun", [this](const base::Context&) -> services::InitResult {
                       // The daemons' allow list names the per-distribution engine sockets.
                       std::vector<std::string> distros;
                       if (wsl2) {
                         auto names = backend_->WSL2IntegratedDistros();
                         if (!names) return {nullptr, base::Wrap(names.error(), "getting list of WSL2 integrated distros")};
                         distros = std::move(*names);
                       }
                       // The engine is kept in a member because the run function returned by its
                       // Start is used after this lambda has ended.
                       kestrun_ = std::make_unique<kestrun::KestrunEngine>(wsl2, std::move(distros), opts_.kestrun);
                       auto run = kestrun_->Start();
                       if (!run) return {nullptr, run.error()};
                       return {*run, {}};
                     }});
    tasks.push_back({"mount approver", [this](const base::Context& c) { return startMountApprover(c); }});
  }
  tasks.push_back({"proxy control", [this](const base::Context& c) { return startProxyControl(c); }});
  tasks.push_back({"norvakd", [this](const base::Context& c) { return startNorvakd(c); }});
  return tasks;
}

// The cancel function is stored before the services start because the norvakd task calls it from
// its own run function. shutdown_vitals_ is set only on success.
base::Result<services::RunFunc> Server::Start(const base::Context& ctx, const base::CancelCauseFunc& cancel) {
  fail_start_ = cancel;
  auto started = services::Start(
      ctx, [cancel](base::Error err) { cancel(base::Wrap(err, "running vital services")); },
      logger::Component("lifecycle-server"), ListVital(), List());
  if (!started) return started.error();
  shutdown_vitals_ = started->shutdown_vitals;
  return started->run;
}

// Before a successful Start there is nothing to stop, and the result is then an empty error,
// meaning success.
base::Error Server::StopVitals() {
  return shutdown_vitals_ ? shutdown_vitals_() : base::Error();
}

services::InitResult Server::startHTTPServer(const base::Context& ctx) {
  auto run = services::ListenAndRun(ctx, opts_.guestServices + "/lifecycle-server.sock",
                                    [this](const base::Context& c, netconn::SocketListener& l) { return RunHTTPServer(c, l); });
  if (!run) return {nullptr, run.error()};
  return {*run, {}};
}

// Starts a long-lived child and returns a run function that waits for it. Standard output and
// error share one log descriptor, and the command is held by shared pointer so that the run
// function can be copied and keeps it alive.
services::InitResult Server::startProcess(const base::Context& ctx, const std::string& log_name,
                                          const std::string& program, std::vector<std::string> args) {
  auto fd = opts_.newLogger(log_name);
  if (!fd) return {nullptr, base::Wrap(fd.error(), "creating logger")};
  auto cmd = std::make_shared<base::Command>(ctx, program, std::move(args));
  cmd->Stdout = base::Stdio::Fd(*fd);
  cmd->Stderr = base::Stdio::Fd(*fd);
  // On cancellation the child gets SIGTERM, which it can catch to shut itself down in order,
  // unlike SIGKILL.
  cmd->CancelSignal = SIGTERM;
  cmd->WaitDelay = std::chrono::seconds(10);
  // The child receives its copies of the descriptor during Start, so the parent's copy is closed
  // only afterwards, and before the error is tested so that a failed start does not leak it.
  auto err = cmd->Start();
  ::close(*fd);
  if (err) return {nullptr, err};
  return {[cmd](const base::Context&) { return cmd->Wait(); }, {}};
}

services::InitResult Server::startMountApprover(const base::Context&) {
  // Without Kestrun there is no approver and the result is empty. List already leaves the task out
  // in that case, so this only protects a direct call.
  if (!mount_approver_) return {};
  auto approver = mount_approver_;
  return {[approver](const base::Context& ctx) -> base::Error {
            // When Init fails, its error ends the task at once and Stop is not called here. After
            // a good Init the task waits, stops the approver and returns the context's error as
            // its normal end.
            if (auto err = approver->Init(ctx)) return err;
            // The approver's work belongs to this task: it ends with the task's context.
            ctx.Wait();
            approver->Stop();
            return ctx.Err();
          },
          {}};
}

namespace {

// The control server stops with the run's context, or with the run function when it never
// ran (a later task failed to start): its tasks are joined only once its context has ended.
struct ProxyControl {
  base::CancelFunc cancel;
  std::unique_ptr<proxy::proxycontrol::ControlServer> server;
  // After an orderly stop this runs a second time over the same steps: cancel is called again and
  // reset finds an empty pointer, so both must be harmless when repeated.
  ~ProxyControl() {
    cancel();
    server.reset();
  }
};

}  // namespace

services::InitResult Server::startProxyControl(const base::Context& ctx) {
  std::error_code ec;
  // The error code is not looked at, because a missing folder makes the bind on the next lines
  // fail and that error is the one reported.
  fs::create_directories(opts_.guestServices, ec);
  std::string path = opts_.guestServices + "/norvak-api-proxy-control.sock";
  auto l = platform::ListenUnix(path, 0660, UnixPeerCheck(path));
  if (!l) return {nullptr, l.error()};
  auto control = std::make_shared<ProxyControl>();
  base::Context cctx;
  // A context of its own lets the control server be stopped by itself, while the end of the parent
  // context still reaches it.
  std::tie(cctx, control->cancel) = base::WithCancel(ctx);
  control->server = proxy::proxycontrol::StartControlServer(cctx, proxy_lock_, std::move(*l), backend_);
  // Nothing waits for the run's end on a thread: the event loop stops the server then.
  return {nullptr, {},
          services::WhileRunning(
              "proxy control stop", [](const base::Context&) { return base::Error(); },
              [control]() -> base::Error {
                control->cancel();
                control->server.reset();
                return {};
              })};
}

// Stops the approver first, as it is a client of the engine, and the daemon second. The other
// tasks keep running, including the HTTP server that called this. The approver's own task also
// calls Stop when its context ends, so Stop must accept a second call.
void Server::Shutdown() {
  if (mount_approver_) {
    Log().Info("shutting down apiproxy mount approver...");
    mount_approver_->Stop();
    Log().Info("mount approver stopped...");
  }
  Log().Info("shutting down norvakd...");
  norvakd_->Stop();
  Log().Info("norvakd stopped");
}

base::Error Server::RunHTTPServer(const base::Context& ctx, netconn::SocketListener& l) {
  auto server = ipc::NewServer("lifecycle-server", "lifecycle-server");
  // The reply is sent only after Shutdown has returned, so a caller that gets OK knows both stop
  // calls are done. Shutdown returns no error, so none can be passed on.
  server->POST("/norvak/shutdown", [this](ipc::Session& s) {
    Shutdown();
    return s.OK();
  });
  server->POST("/kubernetes/start", [this](ipc::Session& s) -> base::Error {
    common::client::StartKubernetesRequest req;
    // The body is read before the lock is taken, so a malformed request is turned away without
    // waiting for a running Kubernetes operation.
    if (auto err = s.Bind(req)) return err;
    std::lock_guard lock(g_kube_lock);
    if (auto err = kube_->StartKubernetes(s.RequestContext(), req.PKI, req.CNI, req.BinariesImage, req.ReportErrors)) {
      return s.Error(err);
    }
    return s.OK();
  });
  server->POST("/kubernetes/stop", [this](ipc::Session& s) {
    std::lock_guard lock(g_kube_lock);
    if (auto err = kube_->StopKubernetes(s.RequestContext())) return s.Error(err);
    return s.OK();
  });
  server->POST("/kubernetes/reset", [this](ipc::Session& s) {
    std::lock_guard lock(g_kube_lock);
    if (auto err = kube_->ResetKubernetes(s.RequestContext())) return s.Error(err);
    return s.OK();
  });
  server->POST("/kubernetes/ensure-controllers", [this](ipc::Session& s) {
    std::lock_guard lock(g_kube_lock);
    if (auto err = kube_->EnsureKubeControllers(s.RequestContext())) return s.Error(err);
    return s.OK();
  });
  server->POST("/kubernetes/pull", [this](ipc::Session& s) -> base::Error {
    // The lock is held for the whole pull, so a start, stop or reset that arrives meanwhile waits
    // until the images are in.
    std::lock_guard lock(g_kube_lock);
    common::client::PullKubernetesRequest req;
    if (auto err = s.Bind(req)) return err;
    // The VM's own engine pulls, through the registry proxy the repository names.
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(opts_.kubernetes.engine_host)});
    if (!c) return s.Error(c.error());
    auto images = ::norvak::kubernetes::images::NewEngineImageClient(*c);
    // The result is kept instead of returned at once, so that the client is closed on success and
    // on failure alike.
    base::Error err = ::norvak::kubernetes::images::PullKubernetes(s.RequestContext(), *images, std::nullopt,
                                                                  req.MirrorImagesRepo);
    (*c)->Close().IgnoreError();
    if (err) return s.Error(err);
    return s.OK();
  });
  server->POST("/profiling/start", [](ipc::Session& s) -> base::Error {
    if (auto err = profiling::Start(kProfile)) return s.InternalError(err);
    return s.OK();
  });
  server->POST("/profiling/stop", [](ipc::Session& s) -> base::Error {
    // Profiling has to stop successfully before the file is sent, so the reply holds a finished
    // profile.
    if (auto err = profiling::Stop()) return s.InternalError(err);
    return s.File(kProfile);
  });
  server->POST("/wasm/runtimes", [this](ipc::Session& s) {
    std::lock_guard lock(g_wasm_lock);
    auto fetch = opts_.wasmFetch ? opts_.wasmFetch : wasm::Shipped({wasm::kShippedShimsLayout}, wasm::Remote());
    if (auto err = wasm::InstallRuntimes(s.RequestContext(), opts_.wasmImage, opts_.wasmDir, fetch)) return s.Error(err);
    return s.OK();
  });
  server->DELETE("/wasm/runtimes", [this](ipc::Session& s) {
    std::lock_guard lock(g_wasm_lock);
    if (auto err = wasm::UninstallRuntimes(opts_.wasmImage, opts_.wasmDir)) return s.Error(err);
    return s.OK();
  });
  return server->Run(ctx, l);
}

// The conduit creates and serves the host's file shares; like the engine's listeners it is
// open only to the VM's own privileged users and, over TCP, to the gateway's network.
services::InitResult Server::startSyncwright(const base::Context& ctx) {
  std::string path = opts_.guestServices + "/syncwright-conduit.sock";
  std::error_code ec;
  fs::create_directories(opts_.guestServices, ec);
  auto unixListener = platform::ListenUnix(path, 0660, UnixPeerCheck(path));
  if (!unixListener) return {nullptr, base::Errorf("listening on %s: %w", path, unixListener.error())};
  std::unique_ptr<netconn::SocketListener> tcpListener;
  std::string ns_path = "/run/netns/" + opts_.servicesNamespace;
  // When the namespace is optional and absent, the task goes on with its unix socket alone. When
  // it is required, this test is skipped and the address lookup waits up to kGatewayAddressWait,
  // then fails the task.
  if (!opts_.requireServicesNamespace && !fs::exists(ns_path)) {
    Log().Infof("no network namespace %s: the conduit's TCP listener is not opened", opts_.servicesNamespace);
  } else {
    auto gw = ns::GatewayAddress(ctx, opts_.servicesNamespace, kGatewayAddressWait);
    if (!gw) return {nullptr, base::Wrap(gw.error(), "listening on the conduit's TCP socket")};
    // The host's end is worked out with a fixed /24, while the subnet check below uses the prefix
    // length reported for the gateway. It is passed as an extra permitted peer, so it does not
    // have to fall inside that subnet.
    auto host = netutil::AddressParser{"", gw->ip + "/24", "", ""}.GatewayIP();
    if (!host.ok()) return {nullptr, base::Wrap(host.error(), "listening on the conduit's TCP socket")};
    auto l = ns::ListenTCP(opts_.servicesNamespace, gw->ip, 1234,
                           SameSubnetCheck(gw->ip, gw->prefix_len, {netutil::String(*host)}));
    if (!l) return {nullptr, base::Wrap(l.error(), "listening on the conduit's TCP socket")};
    tcpListener = std::move(*l);
  }
  // The run function is copyable; the listeners move out of their holder when it runs.
  auto listeners = std::make_shared<std::pair<std::unique_ptr<netconn::SocketListener>, std::unique_ptr<netconn::SocketListener>>>(
      std::move(*unixListener), std::move(tcpListener));
  auto paths = opts_.conduit;
  return {[listeners, paths](const base::Context& c) -> base::Error {
            // Moving the listeners out means the function can do its work once; a second call
            // would find the holder empty. A TCP listener that was not opened is passed on as
            // null.
            auto unix = std::move(listeners->first);
            std::unique_ptr<netconn::Listener> tcp;
            if (listeners->second) tcp = std::move(listeners->second);
            return syncwright::conduit::Run(c, Log(), std::move(unix), std::move(tcp), paths);
          },
          {}};
}

// Opens the listeners up front, so that a bind failure fails the task's start, and pairs each with
// the proxy that will serve it. The run function returned then runs the proxies and the daemon
// together. Listeners already opened are released with the group if a later one fails.
services::InitResult Server::startNorvakd(const base::Context& ctx) {
  auto fail = [](const char* what, const base::Error& err) -> services::InitResult {
    return {nullptr, base::Wrap(err, what)};
  };
  using Proxy = std::function<base::Error(const base::Context&, std::shared_ptr<CloseAllListener>)>;
  std::vector<std::shared_ptr<CloseAllListener>> group;
  std::vector<Proxy> proxies;
  // Adds to both vectors in step, because the run function pairs group[i] with proxies[i]. With
  // the TCP listener there are five pairs, without it four.
  auto add = [&](std::unique_ptr<netconn::SocketListener> l, Proxy run) {
    group.push_back(std::make_shared<CloseAllListener>(std::move(l)));
    proxies.push_back(std::move(run));
  };
  // The members are copied into locals so that the [=] lambdas below hold their own copies instead
  // of reaching through the server.
  auto lock = proxy_lock_;
  auto client = backend_;
  auto approver = mount_approver_;
  std::string raw = opts_.rawSocket;
  Proxy main = [=](const base::Context& c, std::shared_ptr<CloseAllListener> l) {
    return RunGuestProxy(c, std::move(l), lock, client, approver, raw);
  };
  std::string proxy_path = opts_.guestServices + "/norvak.proxy.sock";
  auto l1 = ListenerFromFd(opts_.proxyFd, proxy_path, UnixPeerCheck(proxy_path));
  if (!l1) return fail("listening on the proxy socket", l1.error());
  add(std::move(*l1), main);

  // Port 2375 is the engine without a login: it listens on the gateway's address only and
  // takes only peers from the gateway's network and the host's end of the virtual network,
  // whose API proxy dials it, never every container's.
  std::string ns_path = "/run/netns/" + opts_.servicesNamespace;
  if (!opts_.requireServicesNamespace && !fs::exists(ns_path)) {
    Log().Infof("no network namespace %s: the TCP engine listener is not opened", opts_.servicesNamespace);
  } else {
    auto gw = ns::GatewayAddress(ctx, opts_.servicesNamespace, kGatewayAddressWait);
    if (!gw) return fail("listening on the TCP proxy socket", gw.error());
    auto host = netutil::AddressParser{"", gw->ip + "/24", "", ""}.GatewayIP();
    if (!host.ok()) return fail("listening on the TCP proxy socket", host.error());
    auto l2 = ns::ListenTCP(opts_.servicesNamespace, gw->ip, 2375,
                            SameSubnetCheck(gw->ip, gw->prefix_len, {netutil::String(*host)}));
    if (!l2) return fail("listening on the TCP proxy socket", l2.error());
    add(std::move(*l2), main);
  }

  auto l3 = ListenerFromFd(opts_.engineFd, opts_.engineSocket, UnixPeerCheck(opts_.engineSocket));
  if (!l3) return fail("listening on the /var/run/norvak.sock proxy socket", l3.error());
  add(std::move(*l3), main);

  std::error_code ec;
  fs::create_directories(opts_.guestServices, ec);
  // Never 0666: a socket open to every user of the VM is the engine open to every user.
  std::string container_path = opts_.guestServices + "/norvak.container-proxy.sock";
  auto l4 = platform::ListenUnix(container_path, 0660, UnixPeerCheck(container_path));
  if (!l4) return fail("listening on the container proxy socket", l4.error());
  std::string host_proxy = opts_.hostServices + "/norvak.proxy.sock";
  // This proxy forwards to the host's proxy socket, unlike the main proxies and the CRI one, which
  // are given the engine's raw socket.
  add(std::move(*l4), [=](const base::Context& c, std::shared_ptr<CloseAllListener> l) {
    return RunGuestContainerNorvakSocketProxy(c, std::move(l), host_proxy, lock, client);
  });
  std::string cri_path = opts_.guestServices + "/cri-norvakd-proxy.sock";
  auto l6 = platform::ListenUnix(cri_path, 0660, UnixPeerCheck(cri_path));
  if (!l6) return fail("listening on the cri-norvakd proxy socket", l6.error());
  add(std::move(*l6), [=](const base::Context& c, std::shared_ptr<CloseAllListener> l) {
    return RunGuestCriNorvakdSocketProxy(c, std::move(l), lock, raw);
  });

  // Under WSL 2 each integrated distribution gets a container proxy socket of its own; they
  // stay open while the daemon stops (not in the stop group), and each proxy closes its own.
  // Their names come from the backend, which lists the distributions through the WSL command:
  // the daemon does not wait for that answer, only the distributions' own proxies do.
  auto distros = [this, lock, client]() -> base::Result<std::vector<std::pair<std::shared_ptr<CloseAllListener>, Proxy>>> {
    std::vector<std::pair<std::shared_ptr<CloseAllListener>, Proxy>> out;
    auto names = backend_->WSL2IntegratedDistros();
    if (!names) return base::Wrap(names.error(), "getting list of WSL2 integrated distros");
    for (const auto& d : *names) {
      std::string path = opts_.guestServices + "/" + d + ".norvak.container-proxy.sock";
      // A name is one folder of the bind mounts and part of a socket's name: one that
      // could reach another folder is refused, not followed.
      base::Result<std::unique_ptr<netconn::SocketListener>> l = base::Errorf("invalid distribution name %q", d);
      // The listener starts out holding the refusal, and only a name that passes replaces it, so
      // one test below covers both bad names and failed binds. A NUL byte is refused because
      // system calls would end the path there.
      if (!d.empty() && d != "." && d != ".." && d.find('/') == std::string::npos && d.find('\0') == std::string::npos) {
        l = platform::ListenUnix(path, 0660, UnixPeerCheck(path));
      }
      if (!l) return base::Errorf("listening on the container WSL2 container proxy socket %s: %w", path, l.error());
      std::string target = opts_.wslBindMounts + "/" + d + "/norvak.sock";
      out.emplace_back(std::make_shared<CloseAllListener>(std::move(*l)),
                       [=](const base::Context& c, std::shared_ptr<CloseAllListener> l) {
                         return RunGuestContainerNorvakSocketProxy(c, std::move(l), target, lock, client);
                       });
    }
    return out;
  };

  int raw_fd = opts_.rawFd;
  const bool wsl = wsl2;
  return {[this, group, proxies, distros, wsl, raw_fd](const base::Context& ctx) -> base::Error {
            // A child context lets one failure stop the sibling proxies and the daemon without
            // cancelling the caller's context.
            auto [dctx, dcancel] = base::WithCancel(ctx);
            std::mutex m;
            base::Error first;
            // Keeps the first failure and cancels the rest. If one proxy fails, its error is
            // stored, the others return ErrCanceled, which callers filter out, and the stored
            // error becomes the task's result. A proxy that ends without error stops nothing.
            auto note = [&](base::Error err) {
              if (!err) return;
              std::lock_guard lock(m);
              if (!first) first = err;
              dcancel();
            };
            {
              // This scope must end before first is read and the group is closed, as leaving it
              // joins the proxies, which use both by reference.
              std::list<base::Task> members;
              for (size_t i = 0; i < group.size(); ++i) {
                members.emplace_back("guest proxy", [&, i, c = dctx] {
                  auto err = proxies[i](c, group[i]);
                  if (!base::Is(err, base::ErrCanceled)) note(err);
                });
              }
              if (wsl) {
                members.emplace_back("integrated distributions", [&, c = dctx] {
                  auto made = distros();
                  if (!made) {
                    note(made.error());
                    // note ends only this task's own work; fail_start_ also passes the error to
                    // the cancel function given to Start, which reaches the whole run.
                    if (fail_start_) fail_start_(made.error());
                    return;
                  }
                  // Declared after made, so it is destroyed first: this member stays until all the
                  // distributions' proxies have ended, while their listeners are still held.
                  std::list<base::Task> each;
                  for (const auto& [l, run] : *made) {
                    each.emplace_back("guest proxy", [&, l = l, run = run, c] {
                      auto err = run(c, l);
                      if (!base::Is(err, base::ErrCanceled)) note(err);
                    });
                  }
                });
              }
              // The first callback shuts the group's listeners and rejects connections, the second
              // lets them accept again. The distributions' listeners are not in the group and are
              // left alone.
              norvakd_->Run(
                  dctx, [&] { for (auto& l : group) l->CloseAndRejectConnections(); },
                  [&] { for (auto& l : group) l->AcceptConnections(); }, {raw_fd});
              // The daemon's run ends only with the context; a stopped daemon leaves the
              // proxies serving until then.
              dctx.Wait();
            }
            for (auto& l : group) l->Close().IgnoreError();
            if (first) return first;
            // With no failure recorded, the wait above can only have ended because the outer
            // context did, so its error is the result.
            return ctx.Err();
          },
          {}};
}

}  // namespace norvak::osmason::init::lifecycle
