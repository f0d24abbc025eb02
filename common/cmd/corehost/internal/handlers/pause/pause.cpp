#include "common/cmd/corehost/internal/handlers/pause/pause.h"

#include <sys/socket.h>

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/conn.h"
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

// Copies one direction until either side ends, then ends both.
void pump(netconn::Conn& from, netconn::Conn& to) {
  char buf[32 * 1024];
  for (;;) {
    auto n = from.Read(buf, sizeof buf);
    if (!n.ok() || !to.Write(buf, *n).ok()) break;
  }
  to.CloseWrite().IgnoreError();
}

// The client's end of a local socket bridged to the service's stream vm. The bridge ends when
// either side closes. The client never half-closes, so the end of its side is its close: the
// channel is closed then, which ends the VM side's read even on a channel kept open across the
// link's end, whose peer's close never arrives.
base::Result<std::unique_ptr<platform::Conn>> bridge(std::shared_ptr<netconn::Conn> vm) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    vm->Close().IgnoreError();
    return base::Errorf("socketpair: %v", errno);
  }
  std::shared_ptr<netconn::Conn> local =
      platform::FromPlatform(std::make_unique<platform::Conn>(fds[1], kProcdSocket), "unix");
  base::ProcessTasks().Go("procd bridge", [vm, local](const base::Context&) {
    base::Task back("procd bridge back", [vm, local] { pump(*vm, *local); });
    pump(*local, *vm);
    vm->Close().IgnoreError();
    back.Join();
    local->Close().IgnoreError();
  });
  return std::make_unique<platform::Conn>(fds[0], kProcdSocket);
}

}  // namespace

ipc::DialFunc BridgedDial(VMDial dialVM) {
  return [dialVM = std::move(dialVM)](const base::Context& ctx,
                                      const std::string&) -> base::Result<std::unique_ptr<platform::Conn>> {
    auto remote = dialVM(ctx);
    if (!remote.ok()) return remote.error();
    return bridge(std::move(*remote));
  };
}

ipc::DialFunc ForwardedDial() {
  return BridgedDial([](const base::Context& ctx) { return socketforward::DialRemote(ctx, kProcdSocket); });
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
    (void)pushCh->Send(s.IsPaused ? ipc::ipcstream::NewEvent("pause", "paused", "Norvak Desktop is paused")
                                  : ipc::ipcstream::NewEvent("pause", "resumed", "Norvak Desktop is running"));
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
