#include "common/cmd/corehost/services/vmservice/vmservice.h"

#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/session.h"
#include "platform/pipe.h"

namespace norvak::corehost::services::vmservice {
namespace {

const errordef::Helper errs = errordef::NewHelper("services", {});
logger::ComponentLogger log() { return logger::Component("services"); }

void report(const Options& opts, const base::Context& ctx, const std::string& name) {
  for (const auto& hook : opts.activity) {
    hook->OnTimedActivity(ctx, socketforward::TimedActivity{std::chrono::seconds(60), name}).IgnoreError();
  }
}

void proxy(const base::Context& ctx, std::unique_ptr<netconn::Conn> host,
           base::Result<std::unique_ptr<netconn::Conn>> vm, const VMService& svc, const Options& opts,
           socketforward::ProxyStreams& streams) {
  if (!vm) {
    log().Infof("closing connection to %s: %s", svc.Vm, vm.error());
    host->Close().IgnoreError();
    return;
  }
  if (svc.TrafficIsUserActivity) host = socketforward::NewIdleConn(std::move(host), svc.Vm, opts.activity);
  streams.Start(ctx, std::move(host), std::move(*vm));
}

// One guest service's host pipe, served from the process's event loop: no thread waits in
// accept nor for the VM's end to be there, and each connection, once dialled, waits on the loop
// between bursts until it or the forwarder's context ends.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(std::shared_ptr<netconn::SocketListener> listener, std::shared_ptr<const std::pair<VMService, Options>> cfg,
            ::norvak::services::FinishFunc finish)
      : listener_(std::move(listener)), cfg_(std::move(cfg)), finish_(std::move(finish)) {}

  void Start(const base::Context& ctx) {
    log().Infof("starting forwarder for %s", cfg_->first.Host);
    base::CancelFunc cancel;
    std::tie(conns_ctx_, cancel) = base::WithCancel(ctx);
    cancel_conns_.Reset(std::move(cancel));
    auto self = shared_from_this();
    std::lock_guard lock(mu_);
    accept_ = base::EventLoop::Process().WatchFd("vm service accept", listener_->Fd(), base::kLoopReadable,
                                                 [self](uint32_t) { self->AcceptWaiting(); });
    end_ = base::EventLoop::Process().WhenDone("vm service stop", ctx, [self] { self->Stop({}); });
  }

 private:
  void AcceptWaiting() {
    for (;;) {
      auto accepted = listener_->TryAccept();
      if (!accepted) return;
      if (!accepted->ok()) {
        if (!conns_ctx_.IsDone()) Stop(errs.Wrap(accepted->error(), "accepting vm proxy service connection"));
        return;
      }
      std::shared_ptr<netconn::Conn> host = std::move(**accepted);
      auto self = shared_from_this();
      const auto& [svc, opts] = *cfg_;
      // Told before the dial: the activity is what may bring a paused VM back.
      if (svc.TrafficIsUserActivity) report(opts, conns_ctx_, "dial/" + svc.Vm);
      std::lock_guard lock(mu_);
      if (stopping_) {
        host->Close().IgnoreError();
        return;
      }
      const uint64_t id = next_++;
      connection& conn = conns_[id];
      if (opts.dial) {
        conn.run = base::EventLoop::Process().Post("vm service conn", [self, host, id] {
          const auto& [svc, opts] = *self->cfg_;
          self->carry(host, opts.dial(self->conns_ctx_, svc.Vm));
          self->Ended(id);
        });
        continue;
      }
      conn.dial = opts.dialLater(conns_ctx_, svc.Vm, [self, host, id](base::Result<std::unique_ptr<netconn::Conn>> vm) {
        self->carry(host, std::move(vm));
        self->Ended(id);
      });
    }
  }

  void carry(const std::shared_ptr<netconn::Conn>& host, base::Result<std::unique_ptr<netconn::Conn>> vm) {
    proxy(conns_ctx_, std::make_unique<netconn::PassThroughConn>(host), std::move(vm), cfg_->first, cfg_->second,
          streams_);
  }

  // A connection's registrations until its stream starts: the worker that dials it, or its dial's.
  struct connection {
    base::LoopRegistration run;
    socketforward::PendingDial dial;
    void Reset() {
      run.Reset();
      dial.Reset();
    }
  };

  void Ended(uint64_t id) {
    connection done;  // released outside the lock: it is the caller's own callback
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      done = std::move(it->second);
      conns_.erase(it);
    }
  }

  // Stops accepting, ends the connections and waits for them, then finishes the task.
  void Stop(base::Error err) {
    std::map<uint64_t, connection> conns;
    base::LoopRegistration accept;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      conns.swap(conns_);
      accept = std::move(accept_);
    }
    accept.Reset();  // waits for an accept in progress, which then sees stopping_
    listener_->Close().IgnoreError();
    cancel_conns_.Cancel();
    for (auto& [id, conn] : conns) conn.Reset();  // each returns once its stream, if any, has started
    streams_.Wait();
    finish_(err);
  }

  const std::shared_ptr<netconn::SocketListener> listener_;
  const std::shared_ptr<const std::pair<VMService, Options>> cfg_;
  const ::norvak::services::FinishFunc finish_;
  base::Context conns_ctx_;
  base::ScopedCancel cancel_conns_;
  std::mutex mu_;
  bool stopping_ = false;
  uint64_t next_ = 0;
  base::LoopRegistration accept_;
  base::LoopRegistration end_;
  std::map<uint64_t, connection> conns_;
  socketforward::ProxyStreams streams_;
};

}  // namespace

DialFunc ForwarderDial() {
  // A service that does not run in the VM is a refusal at once, not a wait for its socket; and
  // no caller waits long for a VM that is not connected.
  return [](const base::Context& ctx, const std::string& vm) {
    auto [bounded, cancel] = base::WithTimeout(ctx, kConnectedWithin);
    base::ScopedCancel done(cancel);
    return socketforward::DialRemote(bounded, vm, {socketforward::DialFailFast});
  };
}

DialLaterFunc ForwarderDialLater() {
  return [](const base::Context& ctx, const std::string& vm, DialDone done) {
    auto [bounded, cancel] = base::WithTimeout(ctx, kConnectedWithin);
    return socketforward::DialRemoteLater("vm service conn", bounded, vm, {socketforward::DialFailFast},
                                          [cancel = std::move(cancel), done = std::move(done)](
                                              base::Result<std::unique_ptr<netconn::Conn>> c) {
                                            cancel();
                                            done(std::move(c));
                                          });
  };
}

::norvak::services::InitResult InitProxy(const base::Context& ctx, const VMService& svc, Options opts) {
  if (svc.Host.empty()) {
    return {[](const base::Context& c) -> base::Error {
              c.Wait();
              return {};
            },
            {}};
  }
  auto l = ::norvak::services::ListenUnix(ctx, svc.Host);
  if (!l.ok()) return {{}, errs.Wrap(l.error(), "setting up vm service proxy listener")};
  std::shared_ptr<netconn::SocketListener> listener = std::move(*l);
  auto cfg = std::make_shared<const std::pair<VMService, Options>>(svc, std::move(opts));
  return {{}, {}, [listener, cfg](const base::Context& c, ::norvak::services::FinishFunc finish) {
            std::make_shared<Forwarder>(listener, cfg, std::move(finish))->Start(c);
          }};
}

std::vector<Row> ProxyTable(const std::function<std::string(std::string_view)>& hostPipe) {
  const paths::GuestSockets guest = paths::GuestServiceSockets();
  auto in = [](std::string_view name) { return "/run/guest-services/" + std::string(name); };
  return {
      {"VM control init", {hostPipe("norvakControlInit"), "control-init", false}},
      {"VM lifecycle server", {hostPipe("norvakLifecycleServer"), guest.Lifecycle(), false}},
      {"VM stats server", {hostPipe("norvakStats"), guest.Stats(), false}},
      {"Norvak raw socket forwarder", {hostPipe("norvak_engine_linux"), in("norvak.proxy.sock"), false}},
      {"VM diagnostics server", {hostPipe("norvakDiagnosticd"), in("diagnosticd.sock"), false}},
      {"VM DNS control server", {hostPipe("norvakDnsForwarder"), in("dns-forwarder.sock"), false}},
      {"VM filesystem event server", {hostPipe("norvakFilesystemEvent"), in("filesystem-event.sock"), false}},
      {"WSL 2 bootstrap port exposure server",
       {hostPipe("norvakWsl2BootstrapExposePorts"), in("wsl2-bootstrap-expose-ports.sock"), false}},
      {"WSL 2 cross-distro service", {hostPipe("norvakWSLCrossDistroService"), in("wsl-cross-distro.sock"), false}},
      {"Norvak API proxy control", {hostPipe("norvakAPIProxyControl"), in("norvak-api-proxy-control.sock"), false}},
      {"VM container filesystem service", {hostPipe("norvakContainerFilesystem"), guest.ContainerFilesystem(), true}},
      {"VM image inspector service", {hostPipe("imageInspector"), guest.ImageInspector(), false}},
      {"JFS", {hostPipe("norvakJfs"), guest.JFS(), false}},
      {"VM devenv volumes service", {hostPipe("norvakDevEnvVolumes"), in("devenv-volumes.sock"), true}},
      {"VM socketforwarder debug", {hostPipe("norvakDebugSocketforwarder"), "debug-socketforwarder", false}},
      {"VM socketforwarder perf", {hostPipe("norvakPerfSocketforwarder"), "perf-socketforwarder", false}},
      {"syncwright conduit", {hostPipe("norvakSyncwrightConduit"), in("syncwright-conduit.sock"), false}},
  };
}

}  // namespace norvak::corehost::services::vmservice
