#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/events.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/telemetry/trace.h"
#include "platform/wslshare.h"

namespace norvak::corehost::engines::enginedeps {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("enginedependencies");
  return l;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("enginedependencies", {});
  return h;
}

class networkOf : public Network {
 public:
  explicit networkOf(std::shared_ptr<usernet::Network> n) : n_(std::move(n)) {}
  void CloseAllConnections() override { n_->CloseAllConnections(); }
  void StartForwardingDials() override { n_->StartForwardingDials(); }
  void StopForwardingDials() override { n_->StopForwardingDials(); }
  void LeakOpenConnections() override { n_->LeakOpenConnections(); }

 private:
  std::shared_ptr<usernet::Network> n_;
};

class forwarderOf : public Forwarder {
 public:
  explicit forwarderOf(std::shared_ptr<socketforward::SocketForwarder> sf) : sf_(std::move(sf)) {}
  base::Error Reset() override { return sf_->Reset(); }
  base::Error ConnectToDistro() override { return sf_->ConnectToDistro(); }
  void LeakOpenConnections() override { sf_->LeakOpenConnections(); }
  void StopForwardingDials() override { sf_->StopForwardingDials(); }
  bool Connected() override { return ::norvak::socketforward::RemoteDialsServed(); }
  std::shared_ptr<base::Channel<base::Error>> Errors() override { return sf_->Errors(); }
  base::Result<int> GetLocalhostPort() override { return sf_->GetLocalhostPort(); }

 private:
  std::shared_ptr<socketforward::SocketForwarder> sf_;
};

class pauseHandlerOf : public PauseHandler {
 public:
  explicit pauseHandlerOf(std::shared_ptr<handlers::pause::Handler> h) : h_(std::move(h)) {}
  base::Error Unpause(const base::Context& ctx) override { return h_->Unpause(ctx); }

 private:
  std::shared_ptr<handlers::pause::Handler> h_;
};

// Waits with the engine API client; a wait that ends with ctx is no failure.
base::Error waitForEngine(const base::Context& ctx, engineclient::client::Client& client) {
  base::Error err = engineapi::WaitForEngineWithContext(ctx, client);
  if (!err) return {};
  if (ctx.Err()) {
    log().Warnf("aborting ping engine: %v", ctx.Err());
    return {};
  }
  return errs().Wrap(err, "waiting for engine");
}

class depsControllerImpl : public EngineDependencies {
 public:
  explicit depsControllerImpl(Collaborators c) : c_(std::move(c)) {}

  base::Error SetNorvakContext(const base::Context& ctx, const engine::ContainerMode& mode,
                               bool otelAutoDiscovery) override {
    if (mode != engine::kModeWindows) ipc::SetWSL2Mode(mode == engine::kModeWSL);
    if (!c_.clicontextManager) {
      log().Warn("no command-line context manager: the command-line context is left as it is");
      return {};
    }
    app::CliContextConfig config;
    config.WindowsContainers = mode == engine::kModeWindows;
    config.OtelAutoDiscovery = otelAutoDiscovery;
    base::Error err = c_.clicontextManager->Ensure(ctx, config);
    if (!err) return {};
    return errs().WithRecovery(err, recovery::SetNorvakCLIContext);
  }

  base::Result<int> GetLocalhostPort() override {
    if (!c_.sfwd) return errs().New("no socket forwarder");
    return c_.sfwd->GetLocalhostPort();
  }

  void CloseAllConnections(const engine::ContainerMode& mode) override {
    if (mode == engine::kModeWindows || !c_.network) return;
    log().Info("closing all network connections");
    c_.network->CloseAllConnections();
  }

  base::Error ConnectToDistro() override {
    if (!c_.sfwd) return errs().New("no socket forwarder to connect to the distribution");
    return c_.sfwd->ConnectToDistro();
  }

  base::Error Reset(const engine::ContainerMode& mode) override {
    if (mode == engine::kModeWindows || !c_.sfwd) return {};
    log().Info("resetting socket forwarder");
    return c_.sfwd->Reset();
  }

  void StartForwardingDials(const engine::ContainerMode& mode) override {
    if (mode == engine::kModeWindows || !c_.network) return;
    log().Info("starting forwarding dials");
    c_.network->StartForwardingDials();
  }

  void LeakOpenConnections(const base::Context& ctx, const engine::ContainerMode& mode) override {
    if (mode == engine::kModeWindows) return;
    auto [spanCtx, span] = telemetry::StartSpan(ctx, "enginedeps.LeakOpenConnections");
    leak();
    log().Info("leak open connections - done");
    span.End();
  }

  std::shared_ptr<base::Channel<base::Error>> Errors(const engine::ContainerMode& mode) override {
    if (mode != engine::kModeWindows && c_.sfwd) {
      if (auto ch = c_.sfwd->Errors()) return ch;
    }
    return std::make_shared<base::Channel<base::Error>>(0);
  }

  base::Error GracefulShutdown(const base::Context& ctx, const engine::ContainerMode& mode) override {
    if (mode == engine::kModeWindows) return {};
    auto [spanCtx, span] = telemetry::StartSpan(ctx, "enginedeps.GracefulShutdown");
    log().Info("starting graceful shutdown");
    // A VM with no session cannot be reached: an unpause or a shutdown request would only wait
    // for a session that may never come, and the stop with it.
    const bool connected = !c_.sfwd || c_.sfwd->Connected();
    if (!connected) log().Info("the VM is not connected: no unpause and no shutdown request");
    if (connected && c_.pauseHandler) {
      if (base::Error err = c_.pauseHandler->Unpause(spanCtx)) {
        log().Infof("unpause failed: %v assuming VM is already stopped", err);
      }
    }
    // The connections stay open while the VM goes down: the end of their streams is expected.
    leak();
    log().Info("stopping vm control init");
    if (connected) shutDownInit(spanCtx);
    log().Info("stopping forwarding dials");
    if (c_.sfwd) c_.sfwd->StopForwardingDials();
    if (c_.network) c_.network->StopForwardingDials();
    log().Info("graceful shutdown complete");
    span.End();
    return {};
  }

  base::Error WaitForNorvakd(const base::Context& ctx, const engine::ContainerMode& mode) override {
    auto [spanCtx, span] = telemetry::StartSpan(ctx, "enginedeps.WaitForNorvakd");
    auto client = c_.engineClient(mode);
    base::Error err = client.ok() ? waitForEngine(spanCtx, **client)
                                  : errs().Errorf("creating norvak client: %w", client.error());
    span.End();
    return err;
  }

  base::Error ClearISOCache() override {
    log().Info("Clearing isocache");
    auto exists = platform::WslShareDirExists(kISOCacheDir);
    if (!exists.ok()) return errs().Wrap(exists.error(), "checking if isocache exists");
    if (!*exists) return {};
    auto entries = platform::ListWslShareDir(kISOCacheDir);
    if (!entries.ok()) return errs().Wrap(entries.error(), "listing isocache");
    std::vector<base::Error> failures;
    for (const std::string& name : *entries) {
      if (base::Error err = platform::RemoveAllWslShare(std::string(kISOCacheDir) + name)) {
        failures.push_back(errs().Wrapf(err, "removing %q from isocache", name));
      }
    }
    return errs().Join(std::move(failures));
  }

  bool IsRosettaEnabled() override { return false; }

  base::Result<bool> CheckForWSLUpdate(const base::Context& ctx) override {
    if (!c_.wslUpdateCheck) return errs().New("checking for a WSL update is not available");
    return c_.wslUpdateCheck(ctx);
  }

  base::Error StartWSLUpdate(const base::Context& ctx, const std::string& installMode) override {
    if (!c_.wslUpdate) return errs().New("updating WSL is not available");
    const bool minimumVersion = c_.featureQuery && c_.featureQuery->IsEnabled(ctx, "MinimumWSLVersion");
    return c_.wslUpdate(ctx, installMode, minimumVersion);
  }

  base::Error InjectHostsOnWindowsContainerStart(const base::Context& ctx) override {
    auto client = c_.windowsEngineClient();
    if (!client.ok()) return errs().Wrap(client.error(), "creating norvak client");
    if (base::Error err = waitForWindowsEngine(ctx, **client)) return err;
    log().Info("Watching for container start events to inject host entries");
    // Each injection runs on its own, so that a slow command holds up no event; all of them
    // end with the watch.
    base::TaskGroup injections(ctx);
    while (!ctx.IsDone()) {
      auto ended = std::make_shared<base::Channel<base::Error>>(1);
      engineclient::client::EventCallbacks callbacks;
      callbacks.on_start = [] {};
      callbacks.on_message = [this, &injections](engineclient::api::types::events::Message m) {
        if (m.Type != "container" || m.Action != "start") return;
        injections.Go("inject hosts", [this, id = m.Actor.ID](const base::Context& taskCtx) {
          if (base::Error err = injectHosts(taskCtx, id)) log().Errorf("injecting hosts into container %s: %v", id, err);
        });
      };
      callbacks.on_end = [ended](base::Error err) { (void)ended->TrySend(std::move(err)); };
      engineclient::client::EventsFollow follow = engineclient::client::FollowEvents(**client, ctx, {}, callbacks);
      std::optional<base::Error> err = ended->Recv(ctx);
      follow.Reset();
      if (!err || ctx.IsDone()) return {};
      log().Warnf("unable to watch: will retry: %s", *err);
      if (ctx.WaitFor(std::chrono::seconds(1))) return {};
    }
    return {};
  }

 private:
  // Asks init to power the VM off, under one 10 s deadline; a VM that does not answer the ping
  // is gone already.
  void shutDownInit(const base::Context& ctx) {
    auto [initCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    base::ScopedCancel release(cancel);
    auto init = ipc::NewClient("engines", c_.paths.VmControlInitHostSocket, "init", {ipc::WithPingDisabled()})
                    ->IgnoringClose();
    if (init->Ping(initCtx)) return;
    // Init powers the VM off, so the connection dropping is its answer.
    if (base::Error err = init->POSTWithContext(initCtx, "/shutdown", nullptr)) {
      log().Warnf("init failed to shutdown the VM: %v", err);
    }
  }

  // Waits for the engine at client to say it runs Windows containers; the search has 10 s.
  base::Error waitForWindowsEngine(const base::Context& ctx, engineclient::client::Client& client) {
    auto [searchCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    base::ScopedCancel release(cancel);
    for (;;) {
      if (searchCtx.WaitFor(std::chrono::seconds(2))) return searchCtx.Err();
      auto info = client.Info(ctx);
      if (!info.ok()) return errs().Wrap(info.error(), "getting norvak info");
      if (info->OSType == "windows") return {};
    }
  }

  // Appends the host's and the gateway's names, at the host's address, to the container's
  // hosts file.
  base::Error injectHosts(const base::Context& ctx, const std::string& container) {
    auto adapters = c_.networkAdapters();
    auto ip = adapters.ok() ? LocalIPAddress(std::move(*adapters)) : base::Result<std::string>(adapters.error());
    if (!ip.ok()) {
      log().Errorf("getting local IP address: %v", ip.error());
      return {};
    }
    const grpcdns::NamesForInternalIPs names = grpcdns::InternalNames();
    log().Infof("injecting %s into container %s with address %s", names.HostNames.front(), container, *ip);
    const std::string hosts = " >> %systemroot%\\system32\\drivers\\etc\\hosts";
    const std::string script = "ECHO " + *ip + "    " + names.HostNames.front() + hosts + " & ECHO " + *ip + "    " +
                               names.GatewayNames.front() + hosts;
    base::Command cmd(ctx, c_.paths.NorvakCLIBinary,
                      {"exec", "-u", "ContainerAdministrator", container, "cmd.exe", "/C", script});
    auto [out, err] = cmd.CombinedOutput();
    if (err) return errs().Wrapf(err, "running %s: %s", base::Join(cmd.Args, " "), out);
    return {};
  }

  void leak() {
    log().Info("socketforwarder: leak open connections");
    if (c_.sfwd) c_.sfwd->LeakOpenConnections();
    log().Info("network: leak open connections");
    if (c_.network) c_.network->LeakOpenConnections();
  }

  Collaborators c_;
};

}  // namespace

std::shared_ptr<Forwarder> ForwarderOf(std::shared_ptr<socketforward::SocketForwarder> sf) {
  return std::make_shared<forwarderOf>(std::move(sf));
}
std::shared_ptr<Network> NetworkOf(std::shared_ptr<usernet::Network> n) {
  return std::make_shared<networkOf>(std::move(n));
}
std::shared_ptr<PauseHandler> PauseHandlerOf(std::shared_ptr<handlers::pause::Handler> h) {
  return std::make_shared<pauseHandlerOf>(std::move(h));
}

Paths DefaultPaths() {
  Paths p;
  p.VmControlInitHostSocket =
      paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + "norvakControlInit";
  if (auto cli = paths::InstallPaths().NorvakBinary(); cli.ok()) p.NorvakCLIBinary = *cli;
  return p;
}

base::Result<std::vector<windows::wmi::Win32_NetworkAdapterConfiguration>> HostNetworkAdapters() {
  auto adapters = windows::wmi::NewWmiInfo(windows::wmi::NewWmiManager())->GetWin32NetworkAdapterConfiguration();
  if (!adapters.ok()) return errs().Wrap(adapters.error(), "getting network adapters");
  return adapters;
}

base::Result<std::string> LocalIPAddress(std::vector<windows::wmi::Win32_NetworkAdapterConfiguration> adapters) {
  std::erase_if(adapters, [](const auto& a) { return a.IPAddress.empty() || a.DefaultIPGateway.empty(); });
  if (adapters.empty()) return errs().New("no adapters with IP and default gateway found");
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const auto& a, const auto& b) { return a.IPConnectionMetric > b.IPConnectionMetric; });
  for (const std::string& text : adapters.front().IPAddress) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf)) return std::string(buf);
    }
  }
  return errs().New("no local IPv4 address found");
}

EngineClientFunc PipeEngineClients() {
  return [](const engine::ContainerMode& mode) {
    return mode == engine::kModeWindows ? engineapi::NewClientWithCurrentEngine() : engineapi::NewLinuxRawClient();
  };
}

EngineClientFunc EngineClientAt(std::string host) {
  return [host = std::move(host)](const engine::ContainerMode&) {
    return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)});
  };
}

base::Error WaitForEngineAPI(const base::Context& ctx, const std::string& host) {
  auto client = EngineClientAt(host)("");
  if (!client.ok()) return client.error();
  return waitForEngine(ctx, **client);
}

std::shared_ptr<EngineDependencies> New(Collaborators c) { return std::make_shared<depsControllerImpl>(std::move(c)); }

}  // namespace norvak::corehost::engines::enginedeps
