/*
 * Offers the host's services to the VM and runs the forwarding session that carries them. Reset
 * and ConnectToDistro hold m_ while they stop the old session and call start, which turns the
 * settings into options, publishes the session under sf_m_ and hands it to a task. That task runs
 * the link on its own thread while dials into the VM are served from the event loop, and it closes
 * the session's error channel once both have ended. Listen must have opened the vsock listener
 * before a Hyper-V start, which takes its streams from it.
 */
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"


#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socket/socket.h"

namespace norvak::corehost::socketforward {

namespace sf = ::norvak::socketforward;

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforwarder");
  return l;
}

constexpr const char* kGuestDir = "/run/host-services/";

// A named pipe of the host, as every backend pipe is named.
std::string pipePath(const paths::HostSockets& hs, std::string_view name) {
  return hs.pipeDir + "\\" + paths::IntegrationTestPrefix() + std::string(name);
}

bool distroIntegrated(const settings& s) {
  return s.EnableIntegrationWithDefaultWslDistro || !s.IntegratedWslDistros.empty();
}

}  // namespace

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("socketforwarder", {});
  return h;
}

// An empty second field means no host socket, so the VM's connections need a listener inside the
// backend. There are 18 fixed rows; ssh-auth can add one and WSL integration two.
sf::HostSockets getHostSockets(const settings& s) {
  const paths::HostSockets hs = paths::HostServiceSockets();
  const paths::HostGuestSockets guest = paths::HostServiceGuestSockets();
  auto g = [](std::string_view file) { return kGuestDir + std::string(file); };
  sf::HostSockets t{
      {"tunnelry", {g("tunnelry.sock"), pipePath(hs, "norvakTunnelry"), true, false}},
      {"tunnelry-data", {g("tunnelry-data.sock"), "", false, false}},
      {"dns.system/grpc", {g("dns.system.grpc.sock"), "", false, false}},
      {"dns.internal/grpc", {g("dns.internal.grpc.sock"), "", false, false}},
      {"backend", {guest.Backend(), "", false, false}},
      // No socket in the VM: init dials it in-process, and its callers get what init alone may.
      {sf::kBackendInitService, {"", "", false, false}},
      {"backend-native", {guest.BackendNative(), hs.BackendNative(), true, false}},
      {"norvak-proxy", {g("norvak.proxy.sock"), hs.Norvak(engine::Engine::Linux), false, false}},
      {"hubproxy", {g("hubproxy.sock"), "", false, false}},
      {"http-proxy", {g("http-proxy.sock"), "", false, false}},
      {"http-proxy-restricted", {g("http-proxy-restricted.sock"), "", false, false}},
      {"network-proxy", {g("network-proxy.sock"), "", false, false}},
      {"usernet", {g("usernet-ethernet-tunnelry-protocol.sock"), pipePath(hs, "norvakEthernetTunnelry"), false, false}},
      {"filesystem", {g("filesystem.sock"), "", false, false}},
      {"hostfold-data", {g("hostfold-data.sock"), "", false, false}},
      {"otel-system-telemetry", {g("system-telemetry.otlp.grpc.sock"), "unix://" + hs.OTelSystemTelemetry(), false, true}},
      {"webgpu", {g("webgpu.sock"), hs.WebGPU(), false, false}},
      {"build", {g("norvak-kilnview.sock"), hs.Build(), false, false}},
  };
  if (auto ssh = hs.SSHAuth(); ssh.ok()) {
    t["ssh-auth"] = {g("ssh-auth.sock"), *ssh, false, false};
  } else {
    log().Infof("not forwarding ssh-auth: %s", ssh.error());
  }
  // Both conditions count: a Hyper-V engine gets neither row even when the settings still list
  // distributions, and a WSL engine needs the default-distribution switch or at least one named
  // distribution.
  if (s.WslEngineEnabled && distroIntegrated(s)) {
    t["extensions"] = {g("extension-manager.sock"), pipePath(hs, "norvakExtensionManagerAPI"), false, false};
    // Served in-process as the VM's own caller, never dialled on the host pipe: every modules
    // route is the host's alone, and a dial of the pipe would make the VM a host caller.
    t["modules"] = {g("modules-manager.sock"), "", false, false};
  }
  return t;
}

SocketForwarder::SocketForwarder(std::shared_ptr<sf::VirtualListeners> gateway,
                                 std::shared_ptr<component::Settings<settings>> view, WSLDependencies wsl)
    : gatewayListeners_(std::move(gateway)), settings_(std::move(view)), wsl_(std::move(wsl)) {
  if (!wsl_.DistroName) wsl_.DistroName = paths::SystemDistroName;
  if (!wsl_.Exec) wsl_.Exec = NewWSLExec();
}

SocketForwarder::~SocketForwarder() {
  // The loop callbacks go first, because the stop callback uses this object. m_ is released before
  // Stop waits for the tasks, which still read members such as expectStop_.
  end_.Reset();
  refuse_.Reset();
  {
    std::lock_guard lock(m_);
    cancel_.Reset();
  }
  tasks_.Stop();
}

base::Error SocketForwarder::Listen(const base::Context&) {
  if (gatewayListeners_) {
    auto l = gatewayListeners_->Listen(std::to_string(kVsockPort));
    if (!l.ok()) return errs().Errorf("listening on 1999: %w", l.error());
    gatewayListener_ = *l;
  }
  // Without it only the Hyper-V engine is lost, and its start says so.
  auto v = socket::Listen("vsock", base::Sprintf("%08x-FACB-11E6-BD58-64006A7986D3", kVsockPort));
  // Port 1999 is 0x7cf, so the address is 000007cf-FACB-11E6-BD58-64006A7986D3. On failure the
  // listener stays empty and Listen still succeeds; computeOptions reports the lack when a Hyper-V
  // session is wanted.
  if (v.ok()) vsockListener_ = std::move(*v);
  return {};
}

base::Error SocketForwarder::Run(const base::Context& ctx) {
  base::Channel<base::Error> done(1);
  Start(ctx, [&done](base::Error err) { (void)done.TrySend(std::move(err)); });
  return done.Recv().value_or(base::Error{});
}

// Makes no session: it sets up the refusal of gateway connections and the stop at the end of ctx,
// while Reset or ConnectToDistro starts the forwarding.
void SocketForwarder::Start(const base::Context& ctx, ::norvak::services::FinishFunc finish) {
  // Nothing in the backend serves the VM's connections to the gateway's port 1999: close
  // each one at once instead of leaving the VM's dial hanging.
  if (gatewayListener_) {
    refuse_ = base::EventLoop::Process().WatchFd("gateway refuser", gatewayListener_->ReadyFd(), base::kLoopReadable,
                                                 [l = gatewayListener_](uint32_t) {
                                                   // One readiness event may stand for several
                                                   // connections, so they are taken until none is
                                                   // pending or an accept fails.
                                                   while (auto c = l->TryAccept()) {
                                                     if (!c->ok()) break;
                                                     (**c)->Close().IgnoreError();
                                                   }
                                                 });
  }
  end_ = base::EventLoop::Process().WhenDone("socket forwarder stop", ctx, [this, finish = std::move(finish)] {
    log().Info("root context has been cancelled");
    {
      std::lock_guard lock(m_);
      // Cancels the session but leaves its open connections alone. The block ends before finish is
      // called, so finish runs without m_ held.
      stop(false);
    }
    refuse_.Reset();
    finish({});
  });
}

base::Error SocketForwarder::Reset() {
  std::lock_guard lock(m_);
  // Stopping comes before the engine check, so a switch to WSL also ends a running session; the
  // next one then waits for ConnectToDistro.
  stop(true);
  if (settings_->Get().WslEngineEnabled) {
    log().Info("WSL engine enabled so delaying start");
    return {};
  }
  if (auto err = start()) return errs().Wrap(err, "starting");
  return {};
}

base::Error SocketForwarder::ConnectToDistro() {
  std::lock_guard lock(m_);
  stop(true);
  if (auto err = start()) return errs().Wrap(err, "connecting to distro");
  return {};
}

void SocketForwarder::LeakOpenConnections() {
  std::lock_guard lock(m_);
  if (!cancel_) {
    log().Info("keep existing connections open: already stopped so connections are already closed");
    return;
  }
  log().Info("keep existing connections open");
  // Makes runSession log the end of the link instead of reporting it. cancel_ stays set, so a
  // later stop still cancels the session; start clears the flag.
  expectStop_ = true;
  if (auto s = session()) {
    s->CancelSetup();
    s->LeakOpenConnections();
  }
}

void SocketForwarder::StopForwardingDials() {
  std::lock_guard lock(m_);
  if (!cancel_) {
    log().Info("stop forwarding dials: already stopped");
    return;
  }
  log().Info("stop forwarding dials to remote");
  if (auto s = session()) s->StopForwardingDials();
}

std::shared_ptr<ErrorChannel> SocketForwarder::Errors() {
  std::lock_guard lock(sf_m_);
  return err_;
}

base::Error SocketForwarder::DumpState(logger::Writer& w) {
  std::lock_guard lock(m_);
  auto s = session();
  if (!s) return errs().New("no socketforwarder configured");
  return s->DumpState(w);
}

base::Result<int> SocketForwarder::GetLocalhostPort() {
  return errs().New("socketforwarder is not listening on localhost");
}

base::Error SocketForwarder::Expose(const PortForward& pf) {
  // The copy keeps the session alive through the call even if a restart replaces sf_ meanwhile.
  // Without m_, a slow Reset does not hold this up.
  auto s = session();
  if (!s) return errs().New("socketforwarder not running");
  return s->Expose(pf);
}

base::Error SocketForwarder::Unexpose(const PortForward& pf) {
  auto s = session();
  if (!s) return errs().New("socketforwarder not running");
  s->Unexpose(pf);
  return {};
}

base::Error SocketForwarder::Close() {
  std::vector<base::Error> failures;
  if (vsockListener_) failures.push_back(errs().Wrap(vsockListener_->Close(), "closing vsock listener"));
  if (gatewayListener_) failures.push_back(errs().Wrap(gatewayListener_->Close(), "closing gateway listener"));
  return errs().Join(std::move(failures));
}

std::shared_ptr<sf::SocketForward> SocketForwarder::session() {
  // Lock order is m_ before sf_m_: callers may hold m_ here, and nothing takes m_ while holding
  // sf_m_.
  std::lock_guard lock(sf_m_);
  return sf_;
}

base::Result<sf::GlobalOpts> SocketForwarder::computeOptions() {
  const settings s = settings_->Get();
  if (s.NetworkType != "tunnelry" && s.NetworkType != "usernet" && s.NetworkType != "qemu") {
    return errs().Errorf("unknown networkType %s", s.NetworkType);
  }
  sf::GlobalOpts opts;
  opts.HostSockets = getHostSockets(s);
  if (s.WslEngineEnabled) {
    // The session takes its streams from a listener: netferry's standard streams reach it
    // as one, a fresh process for every attempt of the set-up.
    const std::string distro = wsl_.DistroName();
    opts.Listener = NewWSLDistroListener(wsl_.Exec, distro);
    opts.Addr = "listener://";
    return opts;
  }
  if (!vsockListener_) return errs().New("Hyper-V only supports AF_VSOCK");
  opts.Listener = vsockListener_;
  opts.Addr = "listener://";
  return opts;
}

base::Error SocketForwarder::start() {
  log().Info("start");
  expectStop_ = false;
  hasSession_ = false;
  auto [ctx, cancel] = base::WithCancel(tasks_.context());
  auto ch = std::make_shared<ErrorChannel>(1);
  // Set before the options are computed, so a start that fails there still counts as started and
  // the next stop cancels its context.
  cancel_.Reset(cancel);
  {
    std::lock_guard lock(sf_m_);
    err_ = ch;
  }
  auto opts = computeOptions();
  if (!opts.ok()) {
    // Through Reset, an unknown type reads: starting: configuring options: computing socketforward
    // options: unknown networkType bogus.
    return errs().Wrap(errs().Wrap(opts.error(), "computing socketforward options"), "configuring options");
  }
  auto s = sf::SocketForward::New(std::move(*opts));
  {
    std::lock_guard lock(sf_m_);
    sf_ = s;
  }
  hasSession_ = true;
  // The task has its own ctx, s and ch, so a restart that replaces sf_ and err_ does not touch a
  // session that is still ending.
  tasks_.Go("socket forwarder session", [this, ctx, s, ch](const base::Context&) { runSession(ctx, s, ch); });
  return {};
}

// Called with m_ held. It cancels without waiting for the session's task; the destructor joins
// that.
void SocketForwarder::stop(bool close_connections) {
  if (!cancel_) {
    log().Info("socketforwarder: already stopped");
    return;
  }
  // sf_ keeps the last session made, even after a later start failed in computeOptions.
  // hasSession_ stops that older session from being acted on again.
  auto s = hasSession_ ? session() : nullptr;
  if (s) s->CancelSetup();
  if (close_connections) {
    log().Info("closing previous connections");
    if (s) s->CloseAllConnections();
  }
  log().Info("stop");
  cancel_.Reset();
}

void SocketForwarder::runSession(base::Context ctx, std::shared_ptr<sf::SocketForward> s,
                                 std::shared_ptr<ErrorChannel> ch) {
  base::ErrGroup group(ctx);
  const base::Context& g = group.context();
  // Dials are served only while the link lives.
  auto [dials, stopDials] = base::WithCancel(g);
  auto cancelled = [](const base::Error& e) { return base::Is(e, base::ErrCanceled); };
  // The dials are served from the event loop: no thread waits for them.
  s->StartForwardingDials(dials, [dialsEnd = group.Begin(), cancelled](base::Error err) {
    dialsEnd((!err || cancelled(err)) ? base::Error{} : errs().Wrap(err, "running forwarding dials"));
  });
  // The link runs on the session's own task, which would otherwise only wait for the group.
  auto link = group.Begin();
  {
    base::detail::NameThread("socketfwd link");
    base::Error err = s->Run(g);
    // The dials end with the link; otherwise Wait could go on waiting for them.
    stopDials();
    // A link that returns without an error while nobody cancelled it means the VM went away, which
    // has to surface as a failure.
    if (!err && !g.IsDone()) err = errs().New("the link to the VM has ended");
    link((!err || cancelled(err)) ? base::Error{} : errs().Wrap(err, "running socket forwarder"));
  }
  base::Error err = group.Wait();
  stopDials();
  // Tested before expectStop_, because a restart may already have cleared that flag for the next
  // session when the old one gets here.
  if (ctx.IsDone()) {
    log().Info("context has been cancelled");
  } else if (expectStop_) {
    log().Infof("expected to stop so ignoring error: %s", err);
  } else if (err) {
    err = errs().Wrap(err, "running socket forwarder");
    log().Errorf("%s", err);
    // The channel has one slot and this is the one send, so the error fits without a reader. The
    // close below wakes a waiting reader whether or not there was an error.
    ch->TrySend(err);
  }
  ch->Close();
}

services::Task SocketForwardTask(std::shared_ptr<SocketForwarder> sf) {
  return {"Socket Forward", [sf](const base::Context& ctx) -> services::InitResult {
            if (auto err = sf->Listen(ctx)) return {nullptr, err};
            return {nullptr, {}, [sf](const base::Context& c, services::FinishFunc finish) { sf->Start(c, std::move(finish)); }};
          }};
}

// With Hyper-V this has to initialise after the Socket Forward task, since Reset needs the vsock
// listener that Listen opens.
services::Task ResetTask(std::shared_ptr<SocketForwarder> sf) {
  return {"Reset socketforwarder", [sf](const base::Context&) -> services::InitResult {
            return {nullptr, sf->Reset()};
          }};
}

}  // namespace norvak::corehost::socketforward
