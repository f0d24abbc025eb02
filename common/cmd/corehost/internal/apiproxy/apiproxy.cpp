#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"

#include <algorithm>
#include <utility>

#include "base/channel.h"
#include "base/format.h"
#include "base/url.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/ports_rewriter.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/session.h"
#include "platform/conn.h"
#include "platform/pipe.h"

namespace norvak::corehost::apiproxy {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("apiproxy"));
  return *log;
}

// The guest half of the proxy, reached through whichever forwarding session runs.
class linuxDialer : public proxy::Dialer {
 public:
  base::Result<std::unique_ptr<proxy::ConnWriteCloser>> Dial(const base::Context& ctx) override {
    return socketforward::DialRemote(ctx, kGuestProxySocket);
  }
  std::string TargetEngine() const override { return "Linux"; }
};

std::string PipePath(const std::string& name) { return "\\\\.\\pipe\\" + name; }

}  // namespace

// One proxy: its router's stop function, its HTTP server and the listeners it owns.
struct Server::apiproxy {
  base::CancelFunc cancel;
  std::shared_ptr<proxy::IdleEngineConns> kept;  // Linux: connections into the VM kept for later requests
  std::vector<std::shared_ptr<netconn::Listener>> extraListeners;
  std::unique_ptr<proxy::Server> http;

  void Close() {
    cancel();
    http->Close();
    for (auto& l : extraListeners) l->Close().IgnoreError();
  }
};

base::Result<Listeners> OpenEnginePipes(const base::Context& ctx) {
  static const errordef::Helper errs = errordef::NewHelper("services", {});
  struct pipe {
    const char* name;
    const char* failure;
  };
  Listeners ls;
  for (const pipe& p : {pipe{kPipeEngine, "setting up norvak api proxy listener"},
                        pipe{kPipeDesktopEngine, "setting up norvak api proxy listener"},
                        pipe{kPipeLinuxEngine, "setting up linux norvak api proxy listener"},
                        pipe{kPipeWindowsEngine, "setting up windows norvak api proxy listener"}}) {
    auto l = socket::ListenUnixContext(ctx, PipePath(p.name));
    if (!l.ok()) {
      ls.Close().IgnoreError();
      return errs.Wrap(l.error(), p.failure);
    }
    ls.Add(std::move(*l));
  }
  return ls;
}

Server::Server(Dependencies deps) : deps_(std::move(deps)), proxyLock_(std::make_shared<proxy::lock::Handler>()) {
  if (!deps_.GetSettings) deps_.GetSettings = [] { return proxy::Settings{}; };
  if (!deps_.LinuxDialer && !deps_.NewLinuxDialer) deps_.LinuxDialer = std::make_shared<linuxDialer>();
  if (!deps_.WindowsDialer) deps_.WindowsDialer = proxy::NewSocketDialer(PipePath(kPipeWindowsEngineBackend), "Windows");
}

Server::~Server() {
  {
    std::lock_guard l(m_);
    closeLocked();
  }
  Shutdown();
}

base::Error Server::Initialize(const base::Context& ctx) { return recreateProxies(ctx); }

base::Error Server::recreateProxies(const base::Context& ctx) {
  std::lock_guard l(m_);
  Log().Info("reinitializing: creating new proxies");
  return newProxies(ctx);
}

base::Result<std::shared_ptr<Server::apiproxy>> Server::newLinuxProxy(const base::Context& ctx) {
  Log().Info("proxy will dial via internal network or AF_VSOCK");
  proxy::RouterConfig cfg;
  cfg.Dialer = deps_.LinuxDialer;
  if (!cfg.Dialer) {
    auto dialer = deps_.NewLinuxDialer(deps_.GetAPIProxySettings());
    if (!dialer.ok()) return dialer.error();
    cfg.Dialer = *dialer;
  }
  cfg.GetSettings = deps_.GetSettings;
  cfg.MountRewriters = deps_.LinuxMountRewriters;
  cfg.RouteLocker = proxyLock_;
  cfg.PortApprover = deps_.PortApprover;
  // The engine in the VM cannot bind the host's own addresses: such bindings travel as labels,
  // which the port exposer publishes on the host.
  cfg.PortsRewriter = proxy::NewPortsRewriter();
  cfg.ExposedPortLister = deps_.ExposedPortLister;
  cfg.VolumeApprovers = deps_.LinuxVolumeApprovers;
  if (deps_.NewVolumeSharers) cfg.VolumeSharers = deps_.NewVolumeSharers();
  // Most clients make one short request per connection: a new connection into the VM for each
  // costs a round trip through the link and the VM's accept before the request can leave, more
  // than the engine's own answer takes. The VM's stop makes them worthless (EngineStateChanged).
  auto p = std::make_shared<apiproxy>();
  p->kept = std::make_shared<proxy::IdleEngineConns>(4);
  cfg.KeptEngineConnections = p->kept;
  base::CancelFunc stopEngine = [] {};
  if (deps_.IdleFront) {
    // The front records and forwards through the same router, without the hooks that would
    // count its own calls as activity.
    auto [engine, stop] = proxy::NewRouter(ctx, cfg);
    stopEngine = stop;
    cfg.OfflineCacher = deps_.IdleFront(std::move(engine));
    if (deps_.IdleCalls) cfg.OnAPICalls.push_back(deps_.IdleCalls);
    cfg.OnTimedActivity = deps_.IdleActivity;
  }
  // Only the served router counts: the front's own calls are not a client's.
  cfg.UsageListener = deps_.Usage;
  auto [handler, stop] = proxy::NewRouter(ctx, std::move(cfg));
  p->cancel = [stop, stopEngine] {
    stop();
    stopEngine();
  };
  p->http = std::make_unique<proxy::Server>(std::move(handler));
  return p;
}

std::shared_ptr<Server::apiproxy> Server::newWindowsProxy(const base::Context& ctx) {
  Log().Info("Starting proxy for the local Windows engine");
  proxy::RouterConfig cfg;
  cfg.Dialer = deps_.WindowsDialer;
  cfg.GetSettings = [] {
    proxy::Settings s;
    s.ShowKubernetesSystemContainers = true;
    return s;
  };
  cfg.UsageListener = deps_.Usage;
  return served(ctx, std::move(cfg));
}

std::shared_ptr<Server::apiproxy> Server::served(const base::Context& ctx, proxy::RouterConfig cfg) {
  auto p = std::make_shared<apiproxy>();
  auto [handler, stop] = proxy::NewRouter(ctx, std::move(cfg));
  p->cancel = stop;
  p->http = std::make_unique<proxy::Server>(std::move(handler));
  return p;
}

// A cloud service's context names its engine by a local socket of the service's daemon; the
// proxy only relays to it, with none of the local engine's rewriting or approvals.
base::Result<std::shared_ptr<Server::apiproxy>> Server::newCloudProxy(const base::Context& ctx,
                                                                      const std::string& name) {
  Log().Infof("proxy will dial via context %s", name);
  auto host = deps_.ContextEngineHost(name);
  if (!host.ok()) return host.error();
  auto u = base::ParseURL(*host);
  if (!u.ok()) return base::Errorf("parsing host: %w", u.error());
  proxy::RouterConfig cfg;
  if (u->Scheme == "unix") {
    cfg.Dialer = proxy::NewSocketDialer(u->Path, "linux");
  } else if (u->Scheme == "npipe") {
    std::string pipe = u->Path;
    std::replace(pipe.begin(), pipe.end(), '/', '\\');
    cfg.Dialer = proxy::NewSocketDialer(pipe, "linux");
  } else {
    return base::Errorf("cannot dial %s: no support for scheme %s", *host, u->Scheme);
  }
  cfg.GetSettings = deps_.GetSettings;
  cfg.UsageListener = deps_.Usage;
  cfg.RouteLocker = proxyLock_;
  return served(ctx, std::move(cfg));
}

base::Error Server::newProxies(const base::Context& ctx) {
  std::string name = "default", cloud;
  if (deps_.CurrentContext) {
    auto current = deps_.CurrentContext();
    if (!current.ok()) return current.error();
    if (!current->empty()) name = *current;
  }
  if (deps_.CloudTypeByName && deps_.ContextEngineHost) {
    auto kind = deps_.CloudTypeByName(name);
    if (!kind.ok()) return kind.error();
    cloud = *kind;
  }
  base::Result<std::shared_ptr<apiproxy>> linux = base::Error::New("no proxy");
  if (!cloud.empty()) {
    Log().Info("creating Norvak API proxy for Cloud");
    linux = newCloudProxy(ctx, name);
  } else {
    Log().Info("creating Norvak API proxy for the local Linux engine");
    linux = newLinuxProxy(ctx);
  }
  if (!linux.ok()) return base::Errorf("getting linux engine: %w", linux.error());
  linux_ = *linux;
  windows_ = newWindowsProxy(ctx);
  apiProxySettings s = deps_.GetAPIProxySettings();
  if (s.UseWindowsContainers) {
    Log().Info("default is Windows containers");
    defaultProxy_ = windows_;
  } else {
    Log().Info("default is Linux containers");
    defaultProxy_ = linux_;
  }
  // Loopback only: the engine API gives full control of the machine to whoever reaches it.
  if (s.ExposeNorvakAPIOnTCP2375) {
    for (const auto& addr : deps_.TCPAddresses) {
      Log().Infof("listening on %s", addr);
      auto l = platform::ListenTCP(addr);
      if (!l.ok()) {
        Log().Infof("unable to listen on %s: %v", addr, l.error());
        continue;
      }
      defaultProxy_->extraListeners.push_back(std::shared_ptr<netconn::SocketListener>(std::move(*l)));
    }
  }
  return {};
}

void Server::closeLocked() {
  if (!linux_ && !windows_) return;
  Log().Info("closing");
  pushNorvakAPIState("stopping", "closing API proxies");
  if (endCycle_) endCycle_();
  if (linux_) linux_->Close();
  if (windows_) windows_->Close();
  linux_.reset();
  windows_.reset();
  defaultProxy_.reset();
  pushNorvakAPIState("stopped", "API proxies closed");
}

void Server::Restart() {
  std::lock_guard l(m_);
  Log().Info("closing proxies to trigger a restart");
  closeLocked();
}

void Server::EngineStateChanged() {
  std::lock_guard l(m_);
  if (linux_ && linux_->kept) linux_->kept->Forget();
}

void Server::Shutdown() {
  Listeners pipes;
  {
    std::lock_guard l(m_);
    pipes = pipes_;
  }
  if (pipes.Windows) pipes.Windows->Close().IgnoreError();
  if (pipes.Linux) pipes.Linux->Close().IgnoreError();
  for (auto& d : pipes.Default) d->Close().IgnoreError();
}

void Server::pushNorvakAPIState(const std::string& state, const std::string& text) {
  if (deps_.PublishState) deps_.PublishState(state, text);
}

base::Error Server::readiness(const base::Context& ctx, const std::string& address) {
  std::string target = address.starts_with("/") ? "unix://" + address : address;
  auto c = socket::DialUnixConn(ctx, target);
  if (!c.ok()) {
    if (ctx.IsDone()) return {};
    return base::Errorf("calling %s: %w", "http://localhost/_ping", c.error());
  }
  // The answer may never come: a stop can close the proxies while this request still waits on
  // the pipe for one to take it. The context's end ends the wait.
  std::shared_ptr<netconn::Conn> conn = std::move(*c);
  auto unwatch = base::AfterFunc(ctx, [conn] { conn->SetDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError(); });
  std::string req = "HEAD /_ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  base::Error err;
  if (auto n = conn->Write(req.data(), req.size()); !n.ok()) err = n.error();
  std::string got;
  char buf[512];
  while (!err && got.find("\r\n") == std::string::npos) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    got.append(buf, *n);
  }
  unwatch();
  conn->Close().IgnoreError();
  if (ctx.IsDone()) return {};
  if (err || !got.starts_with("HTTP/1.")) {
    if (!err) err = base::Error::New("malformed HTTP response");
    return base::Errorf("calling %s: %w", "http://localhost/_ping", err);
  }
  pushNorvakAPIState("running", "API proxy is serving requests");
  return {};
}

base::Error Server::Serve(const base::Context& ctx, const Listeners& listeners) {
  base::Channel<base::Error> done(1);
  Start(ctx, listeners, [&done](base::Error err) { (void)done.TrySend(std::move(err)); });
  return done.Recv().value_or(base::Error{});
}

// One Start's serving: its cycles run from the event loop, each a set of registrations (the
// listeners' accepts, the readiness probe, the wait for the cycle's end).
struct Server::serving {
  base::Context ctx;
  Listeners listeners;
  std::function<void(base::Error)> finish;
  base::ScopedCancel stop;  // ends the control server
  std::unique_ptr<proxy::proxycontrol::ControlServer> control;
  base::LoopRegistration closer;

  std::mutex mu;
  bool ended = false;
  base::CancelFunc cycle_cancel;
  base::LoopRegistration probe, cycle_end;
  base::Error probe_err;
};

void Server::Start(const base::Context& ctx, const Listeners& listeners, std::function<void(base::Error)> finish) {
  if (listeners.Default.empty()) {
    finish(base::Error::New("no default listener to serve"));
    return;
  }
  auto st = std::make_shared<serving>();
  st->ctx = ctx;
  st->listeners = listeners;
  st->finish = std::move(finish);
  // The proxies close with the context, or when serving ends on a failure.
  auto [sctx, scancel] = base::WithCancel(ctx);
  st->stop.Reset(scancel);
  st->closer = base::EventLoop::Process().WhenDone("apiproxy-closer", sctx, [this] {
    std::lock_guard l(m_);
    closeLocked();
  });
  if (deps_.BackendClient) {
    auto l = platform::ListenPipe(PipePath(deps_.ControlPipe));
    if (!l.ok()) {
      endServing(st, base::Errorf("creating proxy control listener on %s: %w", PipePath(deps_.ControlPipe), l.error()));
      return;
    }
    st->control = proxy::proxycontrol::StartControlServer(sctx, proxyLock_, std::move(*l), deps_.BackendClient);
  }
  {
    std::lock_guard l(m_);
    pipes_ = listeners;
  }
  beginCycle(st);
}

void Server::serveLocked(const Listeners& ls, const base::CancelFunc& cycle_cancel) {
  endCycle_ = cycle_cancel;
  // The pipes stay open between cycles: a client that connects meanwhile waits in the
  // backlog for the next proxies. One pipe that can no longer accept ends its own service,
  // not the backend's: the other pipes serve on until the proxies close.
  auto serve = [](const std::shared_ptr<apiproxy>& p, netconn::Listener& listener, const char* what) {
    std::string addr = listener.Addr().String();
    Log().Infof("serving the %s engine on %s", what, addr);
    p->http->Accept(listener, [what, addr](const base::Error& err) {
      Log().Errorf("serving the %s engine on %s stopped: %v", what, addr, err);
    });
  };
  for (auto& d : ls.Default) serve(defaultProxy_, *d, "default");
  if (ls.Linux) {
    for (auto& x : linux_->extraListeners) serve(linux_, *x, "Linux");
    serve(linux_, *ls.Linux, "Linux");
  }
  if (ls.Windows) {
    for (auto& x : windows_->extraListeners) serve(windows_, *x, "Windows");
    serve(windows_, *ls.Windows, "Windows");
  }
}

void Server::beginCycle(const std::shared_ptr<serving>& st) {
  if (st->ctx.IsDone()) {
    endServing(st, {});
    return;
  }
  pushNorvakAPIState("starting", "configuring proxies");
  // Ends when the proxies close (a restart, the context's end) or the readiness probe fails.
  auto [cycle, cycle_cancel] = base::WithCancel(st->ctx);
  base::Error failed;
  {
    std::lock_guard l(m_);
    if (!linux_) failed = newProxies(st->ctx);
    if (!failed) serveLocked(st->listeners, cycle_cancel);
  }
  if (failed) {
    cycle_cancel();
    endServing(st, base::Errorf("creating proxies: %w", failed));
    return;
  }
  const std::string ready_address = st->listeners.Default.front()->Addr().String();
  std::lock_guard l(st->mu);
  if (st->ended) return;
  st->cycle_cancel = cycle_cancel;
  st->probe_err = {};
  // The probe may wait long for its answer: it holds no worker from short work meanwhile.
  st->probe = base::EventLoop::Process().Post(
      "apiproxy-readiness", [this, st, cycle = cycle, cycle_cancel = cycle_cancel, ready_address] {
        base::LongWork waits;
        base::Error err = readiness(cycle, ready_address);
        if (!err) return;
        {
          std::lock_guard sl(st->mu);
          st->probe_err = err;
        }
        cycle_cancel();
      });
  // Replacing the registration that runs this from cycleEnded does not wait for it.
  st->cycle_end = base::EventLoop::Process().WhenDone("apiproxy-cycle", cycle, [this, st] { cycleEnded(st); });
}

void Server::cycleEnded(const std::shared_ptr<serving>& st) {
  base::LoopRegistration probe;
  base::CancelFunc cycle_cancel;
  {
    std::lock_guard l(st->mu);
    if (st->ended) return;
    probe = std::move(st->probe);
    cycle_cancel = std::move(st->cycle_cancel);
  }
  probe.Reset();  // the probe honours the cycle's end
  {
    std::lock_guard l(m_);
    endCycle_ = nullptr;
  }
  if (cycle_cancel) cycle_cancel();
  base::Error probe_err;
  {
    std::lock_guard l(st->mu);
    probe_err = st->probe_err;
  }
  if (probe_err) {
    endServing(st, probe_err);
    return;
  }
  if (st->ctx.IsDone()) {
    endServing(st, {});
    return;
  }
  if (auto err = recreateProxies(st->ctx)) {
    endServing(st, base::Errorf("creating proxies: %w", err));
    return;
  }
  beginCycle(st);
}

void Server::endServing(const std::shared_ptr<serving>& st, base::Error err) {
  base::LoopRegistration probe;
  {
    std::lock_guard l(st->mu);
    if (st->ended) return;
    st->ended = true;
    probe = std::move(st->probe);
  }
  // The closer may not have run yet: the proxies stop watching the pipes before serving ends,
  // and its owner may close them.
  st->closer.Reset();
  {
    std::lock_guard l(m_);
    closeLocked();
  }
  probe.Reset();
  st->stop.Cancel();
  st->control.reset();  // its server ends with the stop
  auto finish = std::move(st->finish);
  finish(std::move(err));
}

// ---- following the settings and the command-line contexts ----

namespace {

// A context's metadata and endpoints as their JSON forms, every field compared.
std::string contextText(const cli::context::store::Metadata* m) {
  if (!m) return "";
  auto text = [](const cli::context::store::ValuePtr& v) -> std::string {
    if (!v) return "null";
    auto j = v->MarshalJSON();
    return j.ok() ? *j : "?";
  };
  std::string out = m->Name + "\n" + text(m->Metadata);
  for (const auto& [name, ep] : m->Endpoints) out += "\n" + name + "=" + text(ep);
  return out;
}

const cli::context::store::Metadata* findContext(const std::vector<cli::context::store::Metadata>& list,
                                                 const std::string& name) {
  for (const auto& m : list) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

}  // namespace

void Server::signalRestart() {
  std::lock_guard l(restartM_);
  if (restart_) restart_->TrySend(true);
}

void Server::SettingsChanged() {
  Log().Info("apiproxy settings changed: restarting API proxy");
  signalRestart();
}

void Server::PathControllerSettingsChanged() {
  // The volume sharers are made afresh with each Linux proxy.
  Log().Info("path controller settings changed: restarting approvers");
  signalRestart();
}

base::Error Server::followContexts(const base::Context& ctx, const ContextListWaiter& wait) {
  std::string current;
  std::vector<cli::context::store::Metadata> list;
  for (;;) {
    auto changed = wait(ctx, current, list);
    if (ctx.Err()) return {};
    if (!changed.ok()) return base::Wrap(changed.error(), "waiting for active context change");
    const std::string before = contextText(findContext(list, current));
    const std::string after = contextText(findContext(changed->contexts, changed->current));
    const std::string previous = current;
    current = changed->current;
    list = std::move(changed->contexts);
    if (before == after) continue;
    const std::string message = previous == current
                                    ? base::Sprintf("context %q's spec changed", current)
                                    : base::Sprintf("context changed from %q to %q", previous, current);
    const bool cloud = deps_.FeatureEnabled && (deps_.FeatureEnabled("Cadenza") || deps_.FeatureEnabled("NorvakCloud"));
    if (!cloud) {
      Log().Infof("%s: not restarting the API proxy because it's not required", message);
      continue;
    }
    Log().Infof("%s: restarting the API proxy", message);
    std::shared_ptr<base::Channel<bool>> restart;
    {
      std::lock_guard l(restartM_);
      restart = restart_;
    }
    if (!restart || restart->Send(true, ctx)) return {};
  }
}

base::Error Server::Run(const base::Context& ctx, ContextListWaiter waitContexts) {
  auto restart = std::make_shared<base::Channel<bool>>(1);
  {
    std::lock_guard l(restartM_);
    restart_ = restart;
  }
  auto [group, cancel] = base::WithCancel(ctx);
  base::Error followed;
  base::Task follower;
  if (waitContexts) {
    follower = base::Task("CLI context proxy switcher", [&, group = group] {
      followed = followContexts(group, waitContexts);
      if (followed) cancel();
    });
  } else {
    Log().Info("context watching disabled");
  }
  while (restart->Recv(group)) Restart();
  cancel();
  follower.Join();
  {
    std::lock_guard l(restartM_);
    restart_.reset();
  }
  return followed;
}

}  // namespace norvak::corehost::apiproxy
