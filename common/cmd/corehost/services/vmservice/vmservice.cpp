#include "common/cmd/corehost/services/vmservice/vmservice.h"

#include "base/format.h"
#include "base/task.h"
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
    (void)hook->OnTimedActivity(ctx, socketforward::TimedActivity{std::chrono::seconds(60), name});
  }
}

void handle(const base::Context& ctx, std::unique_ptr<netconn::Conn> host, const VMService& svc, const Options& opts) {
  if (svc.TrafficIsUserActivity) report(opts, ctx, "dial/" + svc.Vm);
  base::Result<std::unique_ptr<netconn::Conn>> vm = opts.dial(ctx, svc.Vm);
  if (!vm) {
    log().Infof("closing connection to %s: %s", svc.Vm, vm.error());
    (void)host->Close();
    return;
  }
  if (svc.TrafficIsUserActivity) host = socketforward::NewIdleConn(std::move(host), svc.Vm, opts.activity);
  (void)socketforward::ProxyStream(ctx, *host, **vm);
}

base::Error serve(const base::Context& ctx, platform::Listener& listener, const VMService& svc, const Options& opts) {
  log().Infof("starting forwarder for %s", svc.Host);
  base::TaskGroup conns(ctx);
  base::Error result;
  while (true) {
    base::Result<std::unique_ptr<platform::Conn>> accepted = listener.Accept(ctx);
    if (ctx.IsDone()) break;
    if (!accepted) {
      result = errs.Wrap(accepted.error(), "accepting vm proxy service connection");
      break;
    }
    std::shared_ptr<netconn::Conn> host = netconn::FromPlatform(std::move(*accepted), "unix");
    conns.Go("vm service connection", [host, &svc, &opts](const base::Context& cctx) {
      handle(cctx, std::make_unique<socketforward::PassThroughConn>(host), svc, opts);
    });
  }
  conns.Stop();
  return result;
}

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

::norvak::services::InitResult InitProxy(const base::Context& ctx, const VMService& svc, Options opts) {
  if (svc.Host.empty()) {
    return {[](const base::Context& c) -> base::Error {
              c.Wait();
              return {};
            },
            {}};
  }
  auto shared = std::make_shared<std::pair<VMService, Options>>(svc, std::move(opts));
  base::Result<::norvak::services::RunFunc> run = ::norvak::services::ListenAndRun(
      ctx, svc.Host, [shared](const base::Context& c, platform::Listener& l) {
        return serve(c, l, shared->first, shared->second);
      });
  if (!run) {
    return {{}, errs.Wrap(run.error(), "setting up vm service proxy listener")};
  }
  return {*run, {}};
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
