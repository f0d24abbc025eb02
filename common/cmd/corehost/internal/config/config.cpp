#include "common/cmd/corehost/internal/config/config.h"

#include <signal.h>

#include <future>

#include "base/process.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"
#include "common/cmd/corehost/internal/config/containerports.h"
#include "common/cmd/corehost/internal/config/engines.h"
#include "common/cmd/corehost/internal/config/network.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/electron/electron_settings.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/cmd/corehost/internal/handlers/app/app.h"
#include "common/cmd/corehost/internal/handlers/clicompletion/clicompletion.h"
#include "common/cmd/corehost/internal/handlers/compose/compose.h"
#include "common/cmd/corehost/internal/handlers/constants/constants.h"
#include "common/cmd/corehost/internal/handlers/containers/containers.h"
#include "common/cmd/corehost/internal/handlers/dashboard/dashboard.h"
#include "common/cmd/corehost/internal/handlers/engine/engine.h"
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing.h"
#include "common/cmd/corehost/internal/handlers/idle/idle.h"
#include "common/cmd/corehost/internal/handlers/images/images.h"
#include "common/cmd/corehost/internal/handlers/install/install.h"
#include "common/cmd/corehost/internal/handlers/locks/locks.h"
#include "common/cmd/corehost/internal/locks/locks.h"
#include "common/cmd/corehost/internal/worktable/worktable.h"
#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"
#include "common/cmd/corehost/internal/handlers/notify/notify.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/handlers/ports/ports.h"
#include "common/cmd/corehost/internal/handlers/state/state.h"
#include "common/cmd/corehost/internal/handlers/system/system.h"
#include "common/cmd/corehost/internal/handlers/telemetry/telemetry.h"
#include "common/cmd/corehost/internal/handlers/time/time.h"
#include "common/cmd/corehost/internal/handlers/translume/translume.h"
#include "common/cmd/corehost/internal/handlers/versions/versions.h"
#include "common/cmd/corehost/internal/handlers/wsl/wsl.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"
#include "common/pkg/proxy/proxy_settings.h"
#include "common/pkg/proxy/windowsmounts/windowsmounts.h"
#include "common/pkg/volumesharer/volumesharer.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/cmd/corehost/internal/config/smallservices.h"
#include "common/cmd/corehost/internal/session/session.h"

namespace norvak::corehost::config {
namespace {

// The settings manager's view of the error reporter.
class appErrorReporter : public app::ErrorReporter {
 public:
  explicit appErrorReporter(std::shared_ptr<report::ErrorReporter> r) : r(std::move(r)) {}
  base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) override {
    return r->ReportErrorToUser(ctx, err);
  }

 private:
  std::shared_ptr<report::ErrorReporter> r;
};

// The UI launcher's give-up message through the message boxes.
class launcherAlerter : public electron::Alerter {
 public:
  explicit launcherAlerter(std::shared_ptr<alert::Alert> a) : a(std::move(a)) {}
  base::Error DisplayErrorMessageBox(const std::string& title, const std::string& description) override {
    return a->DisplayErrorMessageBox(title, description);
  }

 private:
  std::shared_ptr<alert::Alert> a;
};

// The lock routes over the process's one table of container folder locks.
class containerFolderLocks : public handlers::locks::ContainersLocks {
 public:
  base::Error Lock(const base::Context&, const std::string& containerId, const std::string& path) override {
    return locks::ContainersLocks().LockDirectory(path, containerId);
  }
  base::Error Unlock(const base::Context&, const std::string& containerId) override {
    return locks::ContainersLocks().UnlockDirectories(containerId);
  }
};

}  // namespace

std::string FrontendExecutable() { return paths::InstallPaths().FrontendExecutable(); }

std::shared_ptr<report::ErrorReporter> NewErrorReporter(std::shared_ptr<electron::Launcher> ui,
                                                        std::shared_ptr<telemetrylink::Telemetry> telemetry,
                                                        bool unattended) {
  const std::string pipe = services::HostPipe("errorReporter");
  // The window lives as long as the exchange: its context ending kills it.
  report::WindowOpener open = [unattended, pipe](const base::Context& ctx) -> base::Error {
    if (unattended) return {};
    const std::string exe = FrontendExecutable();
    if (exe.empty()) return base::Error::New("the desktop UI program is not installed");
    std::promise<base::Error> started;
    auto result = started.get_future();
    base::ProcessTasks().Go("error window", [exe, pipe, ctx, &started](const base::Context&) {
      base::Command cmd(ctx, exe, {"--name=error-dialog", "--socket=" + pipe});
      cmd.Path = exe;
      cmd.CancelSignal = SIGTERM;
      base::Error err = cmd.Start();
      started.set_value(err);
      if (!err) (void)cmd.Wait();
    });
    return result.get();
  };
  auto display = std::make_shared<report::errorDisplay>(unattended, pipe, open, [ui] { return ui->IsRunning(); },
                                                        telemetry);
  return std::make_shared<report::errorReport>(display, telemetry, unattended);
}

namespace {

// The engine API proxy as the assembly holds it, and its task.
class apiProxyServer : public APIProxyServer {
 public:
  explicit apiProxyServer(std::shared_ptr<apiproxy::Server> s) : s_(std::move(s)) {}
  base::Error Initialize(const base::Context& ctx) override { return s_->Initialize(ctx); }
  void Shutdown() override { s_->Shutdown(); }

 private:
  std::shared_ptr<apiproxy::Server> s_;
};

struct apiProxyParts {
  std::shared_ptr<APIProxyServer> server;
  std::function<::norvak::services::InitResult(const base::Context&)> task;
};

// Hands the backend's events to the file server task.
class fileserverListener : public events::EventListener {
 public:
  explicit fileserverListener(std::shared_ptr<fileservertask::FileserverService> s) : s_(std::move(s)) {}
  base::Error HandleEvent(events::Event ev) override { return s_->HandleEvent(ev); }

 private:
  std::shared_ptr<fileservertask::FileserverService> s_;
};

// The bind-mount file server, subscribed to the engine's events: it starts serving the host's
// shared folders to the VM at the engine's first start.
std::shared_ptr<fileservertask::FileserverService> NewFileserverService(
    const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
    const std::shared_ptr<events::Dispatcher>& dispatcher) {
  auto view = component::NewSettings<pathcontroller::Settings>(factory);
  auto paths = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{}, [view]() -> base::Result<pathcontroller::Settings> { return view->Get(); },
      [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
  fileservertask::Addresses addrs{{"socketforward:filesystem", "vsock:4099"},
                                  "npipe:" + services::HostPipe("norvakFilesystemEvent"),
                                  "npipe:" + services::HostPipe("norvakVolume")};
  auto s = std::make_shared<fileservertask::FileserverService>(ctx, fileservertask::NewRun(addrs, paths));
  dispatcher->Subscribe(std::make_shared<fileserverListener>(s));
  return s;
}

// The user's distributions as the WSL command lists them, for the WSL routes (the lifecycle
// server asks which ones are integrated).
class wslLister : public handlers::wsl::DistroLister {
 public:
  base::Result<handlers::wsl::DistroMap> ListDistros(const base::Context& ctx) override {
    auto listed = wsl_->ListDistros(ctx);
    if (!listed.ok()) return listed.error();
    handlers::wsl::DistroMap out;
    for (const auto& [name, d] : *listed) {
      out.emplace(name, handlers::wsl::Distro{d.IsDefault, d.Name, d.State, static_cast<int>(d.WSLVersion)});
    }
    return out;
  }

 private:
  std::shared_ptr<windows::wsl::wsldistro::WSLDistro> wsl_ = windows::wsl::wsldistro::NewWSLDistro();
};

// The Linux engine through the guest half of the proxy in the VM, reached through the socket
// forwarder; a dial waits while the forwarder is not connected, for as long as the request may.
class linuxDialer : public proxy::Dialer {
 public:
  base::Result<std::unique_ptr<proxy::ConnWriteCloser>> Dial(const base::Context& ctx) override {
    return ::norvak::socketforward::DialRemote(ctx, apiproxy::kGuestProxySocket);
  }
  std::string TargetEngine() const override { return "Linux"; }
};

apiProxyParts newAPIProxy(const std::shared_ptr<component::Factory>& factory,
                          std::shared_ptr<::norvak::ports::Approver> portApprover,
                          std::shared_ptr<events::Dispatcher> dispatcher) {
  auto view = component::NewSettings<apiproxy::apiProxySettings>(factory);
  apiproxy::Dependencies deps;
  deps.LinuxDialer = std::make_shared<linuxDialer>();
  deps.PortApprover = std::move(portApprover);
  deps.GetAPIProxySettings = [view] { return view->Get(); };
  auto rewriting = component::NewSettings<proxy::Settings>(factory);
  deps.GetSettings = [rewriting] { return rewriting->Get(); };
  // A bind of the engine socket becomes the host proxy's socket forwarded into the VM, so that
  // a container's engine calls pass the proxy's checks too; host paths of binds become the
  // VM's paths of them.
  deps.LinuxMountRewriters = {
      proxy::NewEngineSocketRewriter(deps.GetSettings, "/run/host-services/norvak.proxy.sock",
                                     "/run/guest-services/norvak.container-proxy.sock"),
      proxy::windowsmounts::NewMountRewriter(deps.GetSettings)};
  // Started containers' host binds are registered with the file server, which then watches them.
  auto sharing = component::NewSettings<pathcontroller::Settings>(factory);
  deps.LinuxVolumeApprovers = {volumesharer::NewNoopApprover()};
  deps.NewVolumeSharers = [sharing] {
    auto made = volumesharer::NewSharers(
        "", "NorvakApiProxyVolumeSharer", [sharing]() -> base::Result<pathcontroller::Settings> { return sharing->Get(); },
        false);
    return std::vector<std::shared_ptr<proxy::VolumeSharer>>(made.begin(), made.end());
  };
  // The backend's state shows the engine API's: the engine counts as running only while the
  // pipes serve it.
  deps.PublishState = [dispatcher](const std::string& state, const std::string& text) {
    logger::Component("apiproxy").Infof("engine API %s: %s", state, text);
    events::Event ev;
    ev.NorvakAPI = state;
    ev.Content = text;
    ev.Source = "apiproxy";
    if (base::Error err = dispatcher->PushEvent(std::move(ev))) {
      logger::Component("apiproxy").Warnf("publishing the engine API state: %v", err);
    }
  };
  auto server = std::make_shared<apiproxy::Server>(std::move(deps));
  apiProxyParts parts;
  parts.server = std::make_shared<apiProxyServer>(server);
  // The pipes are opened once and outlive the proxies, which the start-up builds first and
  // serving rebuilds on restart.
  parts.task = [server](const base::Context& ctx) -> ::norvak::services::InitResult {
    auto listeners = apiproxy::OpenEnginePipes(ctx);
    if (!listeners.ok()) return {{}, listeners.error()};
    auto held = std::make_shared<apiproxy::Listeners>(std::move(*listeners));
    return {[server, held](const base::Context& runCtx) {
              base::Error err = server->Serve(runCtx, *held);
              (void)held->Close();
              return err;
            },
            {}};
  };
  return parts;
}

}  // namespace

Completed NewBackendConfig(const Inputs& in) {
  Completed c;
  c.Options = in.options;
  // Foundations.
  c.ComponentFactory = component::NewFactory(in.loader);
  // Telemetry comes first after the settings: every component below may report through it.
  c.Tracker = in.telemetry;
  if (!c.Tracker) {
    analytics::startup::Options telemetry;
    telemetry.backend.Unattended = in.options.Unattended;
    telemetry.backend.AnalyticsPort = in.options.AnalyticsPort;
    telemetry.session_id = session::New().ID();
    c.Tracker = telemetrylink::StartLive(in.ctx, c.ComponentFactory, std::move(telemetry));
  }
  c.StartupSettings = component::NewSettings<startupSettings>(c.ComponentFactory);
  c.FeatureSettings = component::NewSettings<featureSettings>(c.ComponentFactory);
  c.MainThread = mainthread::New();
  c.Alert = std::make_shared<alert::Alert>(c.ComponentFactory, FrontendExecutable);
  auto uiSettings = component::NewSettings<electron::settings>(c.ComponentFactory);
  c.Electron = std::make_shared<electron::Launcher>(
      FrontendExecutable, [uiSettings] { return uiSettings->Get().AnalyticsEnabled; },
      std::make_shared<launcherAlerter>(c.Alert));
  c.ErrorReporter = NewErrorReporter(c.Electron, c.Tracker, in.options.Unattended);

  // Network and engines.
  auto gateway = ::norvak::socketforward::NewVirtualListeners();
  auto forwarder = std::make_shared<socketforward::SocketForwarder>(
      gateway, component::NewSettings<socketforward::settings>(c.ComponentFactory));
  auto engineEventsDispatcher = events::NewDispatcher();
  c.Features = std::make_shared<features::StartupStore>("");
  auto featureQuery = c.Features;
  c.WslUpdate = NewWslUpdateCheck(featureQuery);
  auto stateGroup = handlers::state::NewHandler(c.ComponentFactory, engineEventsDispatcher);
  auto pauseGroup = handlers::pause::NewHandler(in.ctx, stateGroup, handlers::pause::ForwardedDial());
  NetworkParts network = NewNetwork(c.ComponentFactory, gateway);
  EnginesParts engines = NewEngines(c.ComponentFactory, c.ErrorReporter, engineEventsDispatcher,
                                    {forwarder, pauseGroup, featureQuery, c.WslUpdate, network.network});
  c.FileserverService = NewFileserverService(in.ctx, c.ComponentFactory, engineEventsDispatcher);
  c.Engines = engines.engines;
  c.Registry = NotAvailableAuthenticator();
  c.APIProxyServer = NotAvailableAPIProxy();
  auto published = NewPublishedPorts(c.ComponentFactory, LinuxEngineHost());
  auto apiProxy = newAPIProxy(c.ComponentFactory, published.approver, engineEventsDispatcher);
  if (apiProxy.server) c.APIProxyServer = apiProxy.server;
  c.Integrity = IntegrityStub();

  // The settings manager.
  app::Collaborators collaborators = SettingsCollaborators(engines.api);
  collaborators.errorReporter = std::make_shared<appErrorReporter>(c.ErrorReporter);
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()->tracker) {
    collaborators.tracker = analytics::startup::AppTracker(live->core()->tracker);
  }
  collaborators.wasmManager = NewWasmManager(NotAvailableWasmEvents());
  auto forgewatch = forgewatch::New();
  c.Forgewatch = forgewatch;
  collaborators.reset.resetForgewatch = [forgewatch](const base::Context& ctx) { return forgewatch->Reset(ctx); };
  collaborators.reset.isEnabled = [query = c.Features](const base::Context& ctx, std::string_view feature) {
    return query->IsEnabled(ctx, features::FeatureName(feature));
  };
  c.App = app::New(c.ComponentFactory, std::move(collaborators));

  // Route groups and servers; a group whose subsystem is not built yet is left out.
  auto appGroup = handlers::app::NewHandler(in.ctx, in.cancel, c.ComponentFactory, c.App);
  auto systemGroup = std::make_shared<handlers::system::Handler>();
  c.Groups.push_back(appGroup);
  auto timeGroup = std::make_shared<handlers::time::Handler>();
  c.Groups.push_back(systemGroup);
  auto versionsGroup = std::make_shared<handlers::versions::Handler>(std::make_shared<version::loader>());
  c.Groups.push_back(timeGroup);
  c.Groups.push_back(versionsGroup);
  auto telemetryGroup = std::make_shared<handlers::telemetry::Handler>(in.options.Telemetry);
  c.Groups.push_back(telemetryGroup);
  server::BackendGroups groups;
  groups.app = appGroup.get();
  groups.system = systemGroup.get();
  groups.time = timeGroup.get();
  groups.telemetry = telemetryGroup.get();
  groups.versions = versionsGroup.get();
  // Groups whose components are not assembled yet answer through their "not available" forms.
  auto openUI = [ui = c.Electron](const std::string& page, const std::vector<std::string>& args) {
    return ui->Open(page, args);
  };
  auto engineGroup =
      handlers::engine::NewHandler(openUI, engines.api, featureQuery, c.ComponentFactory);
  auto dashboardGroup = std::make_shared<handlers::dashboard::Handler>(c.Tracker, openUI);
  auto notifyGroup = std::make_shared<handlers::notify::Handler>(handlers::notify::SettingsAlerter(c.Alert), in.ctx);
  auto idleGroup = std::make_shared<handlers::idle::Handler>(handlers::idle::NotAvailableMonitor());
  auto portsGroup = std::make_shared<handlers::ports::Handler>(published.manager);
  auto filesharingGroup = handlers::filesharing::NewHandler(c.ComponentFactory, in.options.Unattended);
  auto locksGroup = std::make_shared<handlers::locks::Handler>(std::make_shared<containerFolderLocks>());
  auto wslGroup = handlers::wsl::NewHandler(std::make_shared<wslLister>(), c.ComponentFactory);
  auto clicompletionGroup = std::make_shared<handlers::clicompletion::Handler>(nullptr);
  auto constantsGroup = std::make_shared<handlers::constants::Handler>(handlers::constants::NotAvailablePlugins());
  auto containersGroup = std::make_shared<handlers::containers::Handler>(nullptr);
  auto composeGroup = handlers::compose::NewHandler(c.ComponentFactory);
  auto translumeGroup = handlers::translume::NewHandler(c.ComponentFactory, featureQuery);
  auto imagesGroup = std::make_shared<handlers::images::Handler>(handlers::images::NotAvailableAuth(), nullptr);
  auto installGroup = handlers::install::NewHandler(c.ComponentFactory, handlers::install::PlatformCLIConfiguration(),
                                                    handlers::install::PlatformIntegrityChecker(), c.ErrorReporter);
  c.Groups.insert(c.Groups.end(), {engineGroup, stateGroup, idleGroup, portsGroup, filesharingGroup, locksGroup,
                                   wslGroup, clicompletionGroup, constantsGroup, containersGroup, composeGroup,
                                   translumeGroup, imagesGroup, installGroup, dashboardGroup, notifyGroup,
                                   pauseGroup});
  groups.pause = pauseGroup.get();
  groups.notify = notifyGroup.get();
  groups.dashboard = dashboardGroup.get();
  groups.install = installGroup.get();
  groups.images = imagesGroup.get();
  groups.translume = translumeGroup.get();
  groups.containers = containersGroup.get();
  groups.compose = composeGroup.get();
  groups.engine = engineGroup.get();
  groups.state = stateGroup.get();
  groups.idle = idleGroup.get();
  groups.ports = portsGroup.get();
  groups.filesharing = filesharingGroup.get();
  groups.locks = locksGroup.get();
  groups.wsl = wslGroup.get();
  groups.clicompletion = clicompletionGroup.get();
  groups.constants = constantsGroup.get();
  c.BackendServer = server::NewBackendServer(groups);
  c.Compatibility = compatibility::NewChecker();
  auto cli = server::NewCLIServer(nullptr, nullptr, nullptr, translumeGroup.get());
  auto gui = server::NewGUIServer(nullptr);
  c.Config = services::ServerConfig{c.BackendServer, cli, gui, c.ErrorReporter};
  c.DesktopStateTracker = desktopstate::New(c.Tracker);
  c.HttpClient = httpclient::NewBackendHttpClient(c.ComponentFactory, systemproxy::NotAvailableManager());
  RegisterHeartbeatCollectors();

  // The task set.
  c.Services = std::make_shared<services::Services>();
  c.Services->Cfg = c.Config;
  c.Services->CancelBackend = in.cancel;
  c.Services->ErrorReporter = c.ErrorReporter;
  c.Services->SocketForwarder = forwarder;
  c.Services->APIProxy = apiProxy.task;
  c.Services->TunnelryData = published.data;
  c.Services->Resyncer = published.resyncer;
  c.Services->Worktable = worktable::New();
  c.Services->Forgewatch = forgewatch;
  c.Services->Network = std::move(network.tasks);

  c.Watcher = watchers::newWatcher(c.ComponentFactory, in.cancel);

  c.Cancel = std::make_shared<CancelState>();
  return c;
}

}  // namespace norvak::corehost::config
