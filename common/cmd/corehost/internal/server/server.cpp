#include "common/cmd/corehost/internal/server/server.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/proxycontrolstate/proxycontrolstate.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/telemetry/middleware/middleware.h"

namespace norvak::corehost::server {
namespace {

void registerPresent(ipc::Server& s, const std::vector<ipc::Handler*>& groups) {
  std::vector<ipc::Handler*> present;
  for (ipc::Handler* g : groups) {
    if (g) present.push_back(g);
  }
  s.RegisterHandlers(present);
}

// The two routes the UI asks the GUI server for and that have nothing to say here.
class guiStubs : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override {
    auto empty = [](ipc::Session& s) { return s.OK(); };
    return {{ipc::Method::GET, "/devenvironments/check", empty, {handlers::AllowAny}},
            {ipc::Method::GET, "/usage", empty, {handlers::AllowAny}}};
  }
};

}  // namespace

std::vector<ipc::Handler*> BackendGroups::inOrder() const {
  return {analytics, app,        certificates, clicontext, cloud,     compose,  constants,      containers, diagnostics,
          debug,     dashboard,  engine,       events,     experiments, features, filesharing,  cadenza,    httpproxy,
          idle,      images,     install,      kubernetes, ports,     pause,    profiling,      proxy,      locks,
          syncwright, notify,    registry,     registryaccess, state, stats,    system,         telemetry,  tests,
          time,      update,     versions,     volumebackup, wsl,     wasm,     clicompletion,  translume};
}

namespace {
// Any process of the user's may call: none may hold a connection with a head it never ends.
constexpr ipc::ServeLimits kAPILimits{.headTimeout = ipc::kUntrustedHeadTimeout};

// The Backend API's server before any group is registered: what holds for all its routes.
std::shared_ptr<ipc::Server> newBackendIPCServer() {
  std::shared_ptr<ipc::Server> s = ipc::NewServer("BackendAPI", "BackendCMD");
  s->DenyAllOnRoutesWithoutMiddleware();
  s->Use({telemetry::middleware::Middleware("backend")});
  // The route list and the task stacks are for the host alone; "/ping" is the liveness check the
  // VM's own clients wait on before they retry a call, so a VM caller is answered there too.
  s->SetBuiltinRouteInterceptors({[](ipc::HandlerFunc next) -> ipc::HandlerFunc {
    auto hostOnly = handlers::AllowHost(next);
    return [next, hostOnly](ipc::Session& s) { return s.Context().Path() == "/ping" ? next(s) : hostOnly(s); };
  }});
  s->LogFilter({"/registry/token", "/usage", "/ping", "/versions", "/cloud/status"});
  s->LogSkipPayload({"/features", "/registry/access", "/registry/complete-login"});
  return s;
}

}  // namespace

base::Error apiServer::Start(const base::Context& ctx, netconn::SocketListener& listener) {
  return server->Run(ctx, listener, kAPILimits);
}

void apiServer::StartOnLoop(const base::Context& ctx, netconn::SocketListener& listener,
                            std::function<void(base::Error)> finish) {
  server->Start(ctx, listener, kAPILimits, std::move(finish));
}

BackendPipe::BackendPipe(std::unique_ptr<netconn::SocketListener> listener)
    : server_(newBackendIPCServer()), listener_(std::move(listener)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

std::shared_ptr<BackendPipe> BackendPipe::Open(std::unique_ptr<netconn::SocketListener> listener) {
  std::shared_ptr<BackendPipe> pipe(new BackendPipe(std::move(listener)));
  pipe->server_->Open(pipe->ctx_, *pipe->listener_, kAPILimits, [raw = pipe.get()](base::Error err) {
    raw->ended(std::move(err));
  });
  return pipe;
}

BackendPipe::~BackendPipe() { Close(); }

void BackendPipe::ended(base::Error err) {
  std::function<void(base::Error)> finish;
  {
    std::lock_guard lock(m_);
    ended_ = true;
    result_ = err;
    finish = std::move(finish_);
  }
  cv_.notify_all();
  if (finish) finish(std::move(err));
}

void BackendPipe::Serve(const base::Context& ctx, std::function<void(base::Error)> finish) {
  base::Error endedWith;
  {
    std::lock_guard lock(m_);
    if (!ended_) {
      finish_ = std::move(finish);
      stopWith_ = base::EventLoop::Process().WhenDone("backend pipe", ctx, [cancel = cancel_] { cancel(); });
      server_->Ready();
      return;
    }
    endedWith = result_;
  }
  // Ended already (the listener failed, or the pipe was closed): the task hears it at once.
  finish(std::move(endedWith));
}

void BackendPipe::Close() {
  cancel_();
  base::LoopRegistration stopWith;
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return ended_; });
    stopWith = std::move(stopWith_);
  }
}

std::shared_ptr<BackendServer> NewBackendServer(const BackendGroups& groups, const std::shared_ptr<BackendPipe>& pipe) {
  std::shared_ptr<ipc::Server> s = pipe ? pipe->Server() : newBackendIPCServer();
  registerPresent(*s, groups.inOrder());
  // The engine API proxy's lock state goes out on this stream, which every proxy control
  // server in the VM follows.
  auto* proxyControl = &ipc::ipcstream::PushEventsChan(*s, "/proxy-control");
  proxycontrolstate::SetPushChannel(proxyControl);
  return std::make_shared<BackendServer>(std::move(s), proxyControl);
}

BackendServer::~BackendServer() { proxycontrolstate::ReleasePushChannel(proxyControl_); }

std::shared_ptr<CLIServer> NewCLIServer(ipc::Handler* analytics, ipc::Handler* features, ipc::Handler* syncwright,
                                        ipc::Handler* translume) {
  auto s = ipc::NewServer("CLIAPI", "BackendCMD");
  registerPresent(*s, {analytics, features, syncwright, translume});
  return std::make_shared<CLIServer>(std::move(s));
}

std::shared_ptr<GUIServer> NewGUIServer(ipc::Handler* features) {
  static guiStubs stubs;
  auto s = ipc::NewServer("GUIAPI", "BackendCMD");
  registerPresent(*s, {features, &stubs});
  return std::make_shared<GUIServer>(std::move(s));
}

}  // namespace norvak::corehost::server
