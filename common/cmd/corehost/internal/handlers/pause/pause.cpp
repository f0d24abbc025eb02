#include "common/cmd/corehost/internal/handlers/pause/pause.h"

#include <sys/socket.h>

#include <mutex>

#include "base/format.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::corehost::handlers::pause {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("procd");
  return log;
}

constexpr const char* kProcdSocket = "/run/guest-services/procd.sock";

// The service answers a pause of processes that are gone with this; nothing is left to pause.
bool nothingToDo(const base::Error& err) {
  return err && err.Message().find("The system cannot find the file specified") != std::string::npos;
}

// The VM's end of a bridge, whose half-close is its close: the client never half-closes, so the
// end of its side is its close, and the channel is closed then, which ends the VM side's read
// even on a channel kept open across the link's end, whose peer's close never arrives. It relays
// as the channel does, so that both directions of the bridge wait on the event loop.
class closingAtItsEnd : public netconn::Conn, public netconn::SocketRelay {
 public:
  explicit closingAtItsEnd(std::shared_ptr<netconn::Conn> vm)
      : vm_(std::move(vm)), relay_(dynamic_cast<netconn::SocketRelay*>(vm_.get())) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return vm_->Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return vm_->Write(buf, n); }
  base::Error Close() override { return vm_->Close(); }
  base::Error CloseWrite() override { return vm_->Close(); }
  netconn::Addr LocalAddr() const override { return vm_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return vm_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return vm_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return vm_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return vm_->SetWriteDeadline(t); }
  base::Partial<int64_t> RelayFrom(int fd, bool* unsupported) override {
    return relay_ ? relay_->RelayFrom(fd, unsupported) : SocketRelay::RelayFrom(fd, unsupported);
  }
  base::Partial<int64_t> RelayTo(int fd, bool* unsupported) override {
    return relay_ ? relay_->RelayTo(fd, unsupported) : SocketRelay::RelayTo(fd, unsupported);
  }
  base::Partial<int64_t> RelayFromReady(int fd, bool* unsupported, bool* idle) override {
    return relay_ ? relay_->RelayFromReady(fd, unsupported, idle) : SocketRelay::RelayFromReady(fd, unsupported, idle);
  }
  base::Partial<int64_t> RelayToReady(int fd, bool* unsupported, bool* idle) override {
    return relay_ ? relay_->RelayToReady(fd, unsupported, idle) : SocketRelay::RelayToReady(fd, unsupported, idle);
  }
  void OnChange(std::function<void(uint32_t)> fn) override {
    if (relay_) relay_->OnChange(std::move(fn));
  }

 private:
  const std::shared_ptr<netconn::Conn> vm_;
  netconn::SocketRelay* const relay_;
};

// The bridges' streams, which end when the process's tasks stop, if not before.
socketforward::ProxyStreams& bridges() {
  static base::NoDestructor<socketforward::ProxyStreams> streams;
  return *streams;
}

// The client's end of a local socket bridged to the service's stream vm. The bridge ends when
// either side closes.
base::Result<std::unique_ptr<netconn::FdConn>> bridge(std::shared_ptr<netconn::Conn> vm) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    vm->Close().IgnoreError();
    return base::Errorf("socketpair: %v", errno);
  }
  std::shared_ptr<netconn::Conn> local = platform::NewConn(fds[1], "unix", kProcdSocket);
  // Started on a worker of its own: the caller may be a worker that waits for the answer through
  // the bridge, and the stream's first runs, which start on the worker that starts it once its
  // callback has returned, must not wait for that.
  struct starting {
    std::mutex m;
    base::LoopRegistration run;
  };
  auto st = std::make_shared<starting>();
  std::lock_guard lock(st->m);
  st->run = base::EventLoop::Process().Post("procd bridge", [st, local, vm] {
    base::LoopRegistration mine;  // this run's own: released from within, it does not wait
    {
      std::lock_guard lock(st->m);
      mine = std::move(st->run);
    }
    bridges().Start(base::ProcessTasks().context(), local, std::make_shared<closingAtItsEnd>(vm));
  });
  return platform::NewConn(fds[0], "unix", kProcdSocket);
}

}  // namespace

ipc::DialFunc BridgedDial(VMDial dialVM) {
  return [dialVM = std::move(dialVM)](const base::Context& ctx,
                                      const std::string&) -> base::Result<std::unique_ptr<netconn::FdConn>> {
    auto remote = dialVM(ctx);
    if (!remote.ok()) return remote.error();
    return bridge(std::move(*remote));
  };
}

ipc::DialFunc ForwardedDial() {
  return BridgedDial([](const base::Context& ctx) -> base::Result<std::unique_ptr<netconn::Conn>> {
    // With no session to the VM there is nothing to pause or resume, and a request would only
    // wait for a session that may never come (a backend stopping waits with it): it is
    // answered at once.
    if (!socketforward::RemoteDialsServed()) return base::Error::New("the VM is not connected");
    return socketforward::DialRemote(ctx, kProcdSocket);
  });
}

ipc::DialLaterFunc ForwardedDialLater() {
  return [](const base::Context& ctx, const std::string&, ipc::DialDone done) {
    return ipc::PendingConn(socketforward::DialRemoteLater(
        "procd dial", ctx, kProcdSocket, {},
        [done = std::move(done)](base::Result<std::unique_ptr<netconn::Conn>> remote) {
          if (!remote.ok()) return done(remote.error());
          done(bridge(std::move(*remote)));
        }));
  };
}

std::shared_ptr<Handler> NewHandler(const base::Context& backendCtx, std::shared_ptr<state::Handler> stateGroup,
                                    ipc::DialFunc dial, ipc::DialLaterFunc dialLater) {
  auto client = ipc::NewClient("procd", kProcdSocket, "procd", {ipc::WithPingDisabled()});
  if (dialLater) dial = ipc::LoopDial{std::move(dial), std::move(dialLater)};
  return std::make_shared<Handler>(backendCtx, std::move(stateGroup), client->WithDial(std::move(dial)));
}

Handler::Handler(const base::Context& backendCtx, std::shared_ptr<state::Handler> stateGroup,
                 std::unique_ptr<ipc::Client> procd)
    : stateGroup(std::move(stateGroup)),
      procd(std::move(procd)),
      events(ipc::NewEvents()) {
  procdIgnoringClose = this->procd->IgnoringClose();
  std::tie(shutdownCtx, stop) = base::WithCancel(backendCtx);
}

Handler::~Handler() {
  stop();
  streamTask.Join();
  events->Stop();
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::POST, "/pause", [this](ipc::Session& s) { return s.Error(PauseEngine(s.RequestContext())); },
       {AllowHost}},
      {Method::POST, "/unpause", [this](ipc::Session& s) { return s.Error(UnpauseEngine(s.RequestContext())); },
       {AllowHost}},
      {Method::GET, "/pause/status",
       [this](ipc::Session& s) { return s.JsonResponse(GetPauseStatus(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/pause/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowHost}},
  };
}

base::Error Handler::doPause(const base::Context& ctx, ipc::Client& client) {
  {
    auto [ping, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    base::Error err = client.Ping(ping);
    cancel();
    if (err) return {};  // nothing runs that could be paused
  }
  auto [call, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  base::Error err = client.POSTWithContext(call, "/pause", nullptr);
  cancel();
  return nothingToDo(err) ? base::Error() : err;
}

base::Error Handler::doUnpause(const base::Context& ctx, ipc::Client& client) {
  idlePause = false;
  {
    auto [ping, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    base::Error err = client.Ping(ping);
    cancel();
    if (err) return {};
  }
  auto [call, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  base::Error err = client.POSTWithContext(call, "/unpause", nullptr);
  cancel();
  return nothingToDo(err) ? base::Error() : err;
}

// A wake-up already waiting covers this one.
void Handler::wakeStreamTask() { (void)publishStateAgain.TrySend(true); }

base::Error Handler::PauseEngine(const base::Context& ctx) {
  std::lock_guard lock(m);
  if (idlePause) {
    idlePause = false;
    wakeStreamTask();
  }
  if (idleShutdown) {
    wakeStreamTask();
    return {};
  }
  return doPause(ctx, *procdIgnoringClose);
}

base::Error Handler::UnpauseEngine(const base::Context& ctx) {
  std::lock_guard lock(m);
  if (idleShutdown) {
    wakeStreamTask();
    return {};
  }
  return doUnpause(ctx, *procdIgnoringClose);
}

Status Handler::GetPauseStatus(const base::Context& ctx) {
  auto s = stateGroup->GetBackendState(ctx);
  return Status{s.IsPaused, s.PauseError, s.PauseText};
}

base::Error Handler::DoIdlePause(const base::Context& ctx) {
  std::lock_guard lock(m);
  idlePause = true;
  return doPause(ctx, *procd);
}

base::Error Handler::Unpause(const base::Context& ctx) {
  std::lock_guard lock(m);
  return doUnpause(ctx, *procd);
}

void Handler::SetIdleShutdown(bool stopped) {
  std::lock_guard lock(m);
  idleShutdown = stopped;
}

void Handler::RegisterStreams(ipc::Server& server) {
  auto serviceEvents = procd->GetEventsChan("/pause/events");
  pushCh = &ipc::ipcstream::PushEventsChan(server, "/pause/state");
  pushCh->Send(ipc::ipcstream::NewEvent("pause", "resumed", "init")).IgnoreError();
  streamTask = base::ChannelWatch("pause state", shutdownCtx, {serviceEvents.get(), &publishStateAgain},
                                  [this, serviceEvents] { return follow(serviceEvents); });
}

base::ChannelWatch::Next Handler::follow(const std::shared_ptr<base::Channel<ipc::ipcstream::Event>>& serviceEvents) {
  // A closed event stream has nothing more to give: the watch then waits for the rest.
  if (auto event = serviceEvents->TryRecv()) {
    onServiceEvent(*event);
    return base::ChannelWatch::kAgain;
  }
  if (publishStateAgain.TryRecv()) {
    onPublishAgain();
    return base::ChannelWatch::kAgain;
  }
  if (!shutdownCtx.IsDone()) return base::ChannelWatch::kWait;
  procd->CloseEventStream(serviceEvents);
  return base::ChannelWatch::kEnd;
}

void Handler::onServiceEvent(const ipc::ipcstream::Event& event) {
  auto s = stateGroup->GetBackendState(shutdownCtx);
  Log().Infof("received state %+v", s);
  const std::string content = event.Content.is_string() ? event.Content.get<std::string>() : "";
  if (event.Source == "pause") {
    if (event.Status == "error") {
      s.PauseError = content;
    } else if (event.Status != "warning") {
      s.PauseText = content;
    }
  }
  if (event.Status == "paused" && !s.IsPaused) {
    s.IsPaused = true;
    s.PauseError.clear();
    pushCh->Send(event).IgnoreError();
    bool quiet;
    {
      std::lock_guard lock(m);
      quiet = idlePause;
    }
    if (!quiet) publish(s);
  } else if (event.Status == "resumed" && s.IsPaused) {
    s.IsPaused = false;
    s.PauseError.clear();
    pushCh->Send(event).IgnoreError();
    publish(s);
  } else if (event.Status == "error") {
    pushCh->Send(event).IgnoreError();
    publish(s);
  }
  stateGroup->UpdatePauseState(s.IsPaused, s.PauseText, s.PauseError);
}

void Handler::onPublishAgain() {
  auto s = stateGroup->GetBackendState(shutdownCtx);
  Log().Infof("publishing state again: %+v", s);
  if (s.Idle == "shutdown") {
    s.IsPaused = !s.IsPaused;
    s.PauseError.clear();
    pushCh->Send(s.IsPaused ? ipc::ipcstream::NewEvent("pause", "paused", "Norvak Desktop is paused")
                            : ipc::ipcstream::NewEvent("pause", "resumed", "Norvak Desktop is running")).IgnoreError();
    stateGroup->UpdatePauseState(s.IsPaused, s.PauseText, s.PauseError);
  }
  publish(s);
}

void Handler::publish(const backend::state::BackendState& s) {
  if (base::Error err = events->Publish(ipc::Payload(Status{s.IsPaused, s.PauseError, s.PauseText}))) {
    Log().Warnf("streaming pause event: %v", err);
  }
}

}  // namespace norvak::corehost::handlers::pause
