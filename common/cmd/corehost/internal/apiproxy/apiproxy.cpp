#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"

#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/dialer.h"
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
  std::vector<std::shared_ptr<netconn::Listener>> extraListeners;
  std::unique_ptr<proxy::Server> http;

  void Close() {
    cancel();
    http->Close();
    for (auto& l : extraListeners) (void)l->Close();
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
      (void)ls.Close();
      return errs.Wrap(l.error(), p.failure);
    }
    ls.Add(std::move(*l));
  }
  return ls;
}

Server::Server(Dependencies deps) : deps_(std::move(deps)), proxyLock_(std::make_shared<proxy::lock::Handler>()) {
  if (!deps_.GetSettings) deps_.GetSettings = [] { return proxy::Settings{}; };
  if (!deps_.LinuxDialer) deps_.LinuxDialer = std::make_shared<linuxDialer>();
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

std::shared_ptr<Server::apiproxy> Server::newLinuxProxy(const base::Context& ctx) {
  Log().Info("proxy will dial via internal network or AF_VSOCK");
  proxy::RouterConfig cfg;
  cfg.Dialer = deps_.LinuxDialer;
  cfg.GetSettings = deps_.GetSettings;
  cfg.MountRewriters = deps_.LinuxMountRewriters;
  cfg.RouteLocker = proxyLock_;
  cfg.PortApprover = deps_.PortApprover;
  cfg.VolumeApprovers = deps_.LinuxVolumeApprovers;
  if (deps_.NewVolumeSharers) cfg.VolumeSharers = deps_.NewVolumeSharers();
  auto p = std::make_shared<apiproxy>();
  auto [handler, stop] = proxy::NewRouter(ctx, std::move(cfg));
  p->cancel = stop;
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
  auto p = std::make_shared<apiproxy>();
  auto [handler, stop] = proxy::NewRouter(ctx, std::move(cfg));
  p->cancel = stop;
  p->http = std::make_unique<proxy::Server>(std::move(handler));
  return p;
}

base::Error Server::newProxies(const base::Context& ctx) {
  Log().Info("creating Norvak API proxy for the local Linux engine");
  linux_ = newLinuxProxy(ctx);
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
      defaultProxy_->extraListeners.push_back(std::make_shared<netconn::PlatformListener>(std::move(*l), "tcp"));
    }
  }
  return {};
}

void Server::closeLocked() {
  if (!linux_ && !windows_) return;
  Log().Info("closing");
  pushNorvakAPIState("stopping", "closing API proxies");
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

void Server::Shutdown() {
  if (!neverClose_) return;
  if (neverClose_->Windows) neverClose_->Windows->Shutdown();
  if (neverClose_->Linux) neverClose_->Linux->Shutdown();
  for (auto& d : neverClose_->Default) d->Shutdown();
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
  auto unwatch = base::AfterFunc(ctx, [conn] { (void)conn->SetDeadline(base::Now() - std::chrono::seconds(1)); });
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
  (void)conn->Close();
  if (ctx.IsDone()) return {};
  if (err || !got.starts_with("HTTP/1.")) {
    if (!err) err = base::Error::New("malformed HTTP response");
    return base::Errorf("calling %s: %w", "http://localhost/_ping", err);
  }
  pushNorvakAPIState("running", "API proxy is serving requests");
  return {};
}

base::Error Server::Serve(const base::Context& ctx, const Listeners& listeners) {
  if (listeners.Default.empty()) return base::Error::New("no default listener to serve");
  // The proxies close with the context, or when Serve ends on a failure.
  auto [sctx, scancel] = base::WithCancel(ctx);
  base::Task closer("apiproxy-closer", [this, sctx] {
    sctx.Wait();
    std::lock_guard l(m_);
    closeLocked();
  });
  std::unique_ptr<proxy::proxycontrol::ControlServer> control;  // ends with sctx
  base::ScopedCancel stop_closer(scancel);
  if (deps_.BackendClient) {
    auto l = platform::ListenPipe(PipePath(deps_.ControlPipe));
    if (!l.ok()) return base::Errorf("creating proxy control listener on %s: %w", PipePath(deps_.ControlPipe), l.error());
    control = proxy::proxycontrol::StartControlServer(sctx, proxyLock_, std::move(*l), deps_.BackendClient);
  }
  {
    std::lock_guard l(m_);
    neverClose_ = std::make_unique<neverCloseListeners>();
    for (auto& d : listeners.Default) neverClose_->Default.push_back(std::make_shared<neverCloseListener>(d));
    if (listeners.Linux) neverClose_->Linux = std::make_shared<neverCloseListener>(listeners.Linux);
    if (listeners.Windows) neverClose_->Windows = std::make_shared<neverCloseListener>(listeners.Windows);
  }
  while (true) {
    pushNorvakAPIState("starting", "configuring proxies");
    std::vector<std::shared_ptr<netconn::Listener>> current;
    struct Job {
      std::shared_ptr<netconn::Listener> listener;
      std::shared_ptr<apiproxy> proxy;  // kept alive while it serves, even once closed
      std::string what;
    };
    std::vector<Job> jobs;
    std::string ready_address;
    {
      std::lock_guard l(m_);
      if (!linux_) {
        if (auto err = newProxies(ctx)) return base::Errorf("creating proxies: %w", err);
      }
      for (auto& d : neverClose_->Default) jobs.push_back({d->makeClosable(), defaultProxy_, "default"});
      ready_address = neverClose_->Default.front()->Addr().String();
      if (neverClose_->Linux) {
        for (auto& x : linux_->extraListeners) jobs.push_back({x, linux_, "Linux"});
        jobs.push_back({neverClose_->Linux->makeClosable(), linux_, "Linux"});
      }
      if (neverClose_->Windows) {
        for (auto& x : windows_->extraListeners) jobs.push_back({x, windows_, "Windows"});
        jobs.push_back({neverClose_->Windows->makeClosable(), windows_, "Windows"});
      }
    }
    auto [gctx, gcancel] = base::WithCancel(ctx);
    std::mutex em;
    base::Error first;
    auto fail = [&](base::Error err) {
      std::lock_guard l(em);
      if (!first) first = err;
      gcancel();
    };
    {
      std::vector<base::Task> tasks;
      for (auto& j : jobs) {
        tasks.emplace_back("apiproxy-serve", [&, j] {
          Log().Infof("serving the %s engine on %s", j.what, j.listener->Addr().String());
          base::Error err = j.proxy->http->Serve(gctx, *j.listener);
          // One pipe that can no longer accept ends its own service, not the backend's: the
          // other pipes serve on until the proxies close.
          if (err && err != proxy::ErrServerClosed && !gctx.IsDone()) {
            Log().Errorf("serving the %s engine on %s stopped: %v", j.what, j.listener->Addr().String(), err);
            return;
          }
          fail(err);
        });
      }
      tasks.emplace_back("apiproxy-readiness", [&] {
        if (auto err = readiness(gctx, ready_address)) fail(err);
      });
    }
    gcancel();
    if (ctx.IsDone()) return {};
    if (first && first != proxy::ErrServerClosed) return first;
    if (auto err = recreateProxies(ctx)) return base::Errorf("creating proxies: %w", err);
  }
}

}  // namespace norvak::corehost::apiproxy
