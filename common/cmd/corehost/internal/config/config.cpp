#include "common/cmd/corehost/internal/syncwright/daemon.h"
#include "common/pkg/syncwright/filesharing/filesharing.h"
#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/config/cmdline.h"

#include "cli/config/config.h"
#include "common/pkg/norvak-credential-desktop/credentials.h"
#include "common/pkg/paths/paths.h"
#include "platform/env.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/clicontext/watcher.h"
#include "common/cmd/corehost/internal/config/analytics.h"
#include "common/cmd/corehost/internal/config/apiproxy.h"
#include "common/cmd/corehost/internal/config/containerports.h"
#include "common/cmd/corehost/internal/config/engines.h"
#include "common/cmd/corehost/internal/config/httpproxy.h"
#include "common/cmd/corehost/internal/config/registryaccess.h"
#include "common/cmd/corehost/internal/config/network.h"
#include "common/cmd/corehost/internal/config/flags.h"
#include "common/cmd/corehost/internal/config/routes.h"
#include "common/cmd/corehost/internal/config/settings_views.h"
#include "common/cmd/corehost/internal/config/smallservices.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/handlers/state/state.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/cmd/corehost/internal/imagetracker/imagetracker.h"
#include "common/pkg/norvak/norvak.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/stats/stats.h"
#include "common/cmd/corehost/internal/config/modules.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/worktable/worktable.h"
#include "common/cmd/corehost/internal/session/session.h"
#include "common/pkg/socketforward/virtual.h"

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

// The pause route group as the resource saver uses it.
class idlePause : public idle::PauseHandler {
 public:
  explicit idlePause(std::shared_ptr<handlers::pause::Handler> h) : h_(std::move(h)) {}
  base::Error DoIdlePause(const base::Context& ctx) override { return h_->DoIdlePause(ctx); }
  base::Error Unpause(const base::Context& ctx) override { return h_->Unpause(ctx); }
  void SetIdleShutdown(bool stopped) override { h_->SetIdleShutdown(stopped); }

 private:
  std::shared_ptr<handlers::pause::Handler> h_;
};

// The system proxy keeps proxy passwords in the user's credential store.
class proxyCredentials : public systemproxy::Helper {
 public:
  explicit proxyCredentials(std::shared_ptr<credentialdesktop::Helper> store) : store(std::move(store)) {}
  base::Result<systemproxy::Credentials> Get(const std::string& serverURL) override {
    auto c = store->Get(serverURL);
    if (!c.ok()) return c.error();
    return systemproxy::Credentials{c->ServerURL, c->Username, c->Secret};
  }
  base::Error Add(const systemproxy::Credentials& c) override { return store->Add({c.ServerURL, c.Username, c.Secret}); }

 private:
  std::shared_ptr<credentialdesktop::Helper> store;
};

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
    // With system telemetry on, the backend's own traces and metrics go to the collector's
    // system-telemetry socket.
    if (in.options.Telemetry) telemetry.otlp_endpoint = "unix://" + paths::HostServiceSockets().OTelSystemTelemetry();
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
  // One manager answers every component: the overrides the feature routes store and the remote
  // values reach the resource saver and the image tracker as they decide.
  auto featureManager = FeatureManager(c.ComponentFactory, c.Tracker);
  c.Features = featureManager;
  auto featureQuery = c.Features;
  c.WslUpdate = NewWslUpdateCheck(featureQuery);
  auto stateGroup = handlers::state::NewHandler(c.ComponentFactory, engineEventsDispatcher);
  auto pauseGroup = handlers::pause::NewHandler(in.ctx, stateGroup, handlers::pause::ForwardedDial());
  NetworkParts network = NewNetwork(c.ComponentFactory, gateway);
  EnginesParts engines = NewEngines(c.ComponentFactory, c.ErrorReporter, engineEventsDispatcher,
                                    {forwarder, pauseGroup, featureQuery, c.WslUpdate, network.network});
  c.FileserverService = NewFileserverService(in.ctx, c.ComponentFactory, engineEventsDispatcher);
  c.Engines = engines.engines;
  // The resource saver: from here on the engine routes, the settings manager and the Linux
  // engine API proxy reach the engines through it.
  auto apiCache = std::make_shared<apicache::Cache>();
  apiCache->Invalidate();
  idle::Dependencies idleDeps;
  idleDeps.pauseHandler = std::make_shared<idlePause>(pauseGroup);
  idleDeps.engines = engines.api;
  idleDeps.featureQuery = featureQuery;
  idleDeps.cache = apiCache;
  idleDeps.dispatcher = engineEventsDispatcher;
  idleDeps.settings = component::NewSettings<idle::idleSettings>(c.ComponentFactory);
  idleDeps.heartbeat = &analytics::heartbeat::Instance();
  idleDeps.balloonPipe = services::HostPipe("norvakVirtualization");
  idleDeps.engineHost = LinuxEngineHost();
  idleDeps.fyi = [reporter = c.Tracker](const base::Error& err) { reporter->FYI(err, {}); };
  c.IdleMonitor = idle::Monitor::New(std::move(idleDeps));
  engines.api = c.IdleMonitor;
  c.Registry = NotAvailableAuthenticator();
  c.APIProxyServer = NotAvailableAPIProxy();
  auto published = NewPublishedPorts(c.ComponentFactory, LinuxEngineHost(), network.network);
  auto syncwrightDaemon = syncwright::NewDaemon(c.ComponentFactory, services::HostPipe("norvakSyncwrightConduit"));
  auto fileShareRewriter = std::make_shared<::norvak::syncwright::filesharing::MountRewriter>();
  fileShareRewriter->FileShareFind = [syncwrightDaemon](const std::string& path) {
    return syncwrightDaemon->FindFileShare(base::Context::Background(), path);
  };
  auto apiProxy = newAPIProxy(c.ComponentFactory, published.approver, published.manager, network.network,
                              engineEventsDispatcher, fileShareRewriter, c.IdleMonitor);
  if (apiProxy.server) c.APIProxyServer = apiProxy.server;
  c.Integrity = IntegrityStub();

  // The settings manager.
  c.CmdlineConfiguration = cmdlineconfiguration::New(c.ComponentFactory);
  app::Collaborators collaborators = SettingsCollaborators(engines.api);
  collaborators.cmdline = CmdlineForSettings(c.CmdlineConfiguration);
  collaborators.errorReporter = std::make_shared<appErrorReporter>(c.ErrorReporter);
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()->tracker) {
    collaborators.tracker = analytics::startup::AppTracker(live->core()->tracker);
  }
  collaborators.wasmManager = NewWasmManager(NotAvailableWasmEvents());
  collaborators.idleMonitor = c.IdleMonitor;
  auto forgewatch = forgewatch::New();
  c.Forgewatch = forgewatch;
  collaborators.reset.setComposeV1Alias = [cmdline = c.CmdlineConfiguration](bool on) { return cmdline->SetComposeV1Alias(on); };
  collaborators.reset.setCLIHints = [cmdline = c.CmdlineConfiguration](bool on) { return cmdline->SetCLIHints(on); };
  collaborators.reset.resetForgewatch = [forgewatch](const base::Context& ctx) { return forgewatch->Reset(ctx); };
  collaborators.reset.ensureCliContext = [](const base::Context& ctx, const app::CliContextConfig& config) {
    return clicontext::Ensure(ctx, config);
  };
  collaborators.reset.deleteAndResetFileShares = [syncwrightDaemon](const base::Context& ctx) {
    return syncwrightDaemon->DeleteAndResetFileShares(ctx);
  };
  collaborators.reset.isEnabled = [query = c.Features](const base::Context& ctx, std::string_view feature) {
    return query->IsEnabled(ctx, features::FeatureName(feature));
  };
  collaborators.reset.resetModules = ModulesReset(collaborators.reset.isEnabled,
                                                  app::settingsAccessor(component::NewSettings<app::Settings>(c.ComponentFactory)));
  c.App = app::New(c.ComponentFactory, std::move(collaborators));

  // Route groups and servers.
  // The command line's folder is the one of the home corehost uses for everything else (the
  // folders root of a test run included), unless NORVAK_CONFIG names another.
  if (!platform::LookupEnv(cli::config::EnvOverrideConfigDir).value_or("").size()) {
    cli::config::SetDir(paths::Home(".norvak"));
  }
  auto cliContexts = std::make_shared<clicontext::Watcher>(cli::config::Dir());
  auto vmStats = stats::New(*engineEventsDispatcher);
  imagetracker::Options imageOptions;
  imageOptions.newEngineClient = [] { return engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithHost(LinuxEngineHost())}); };
  std::shared_ptr<analytics::tracking::Tracker> usageTracker;
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()) usageTracker = live->core()->tracker;
  auto imageTracker = imagetracker::NewImageTracker(
      [usageTracker](const analytics::data::EventTrustedImage& e) {
        if (usageTracker) usageTracker->TrackEvent(e);
      },
      featureQuery, analytics::heartbeat::Instance(), std::move(imageOptions));
  NewAnalytics(c, engineEventsDispatcher,
               [pauseGroup](const base::Context& ctx) { return pauseGroup->Unpause(ctx); });
  NewRouteGroups(in, c,
                 {engines.api, featureManager, stateGroup, pauseGroup, published.manager, engineEventsDispatcher, cliContexts,
                  syncwrightDaemon, c.IdleMonitor, vmStats});
  c.Compatibility = compatibility::NewChecker();
  c.DesktopStateTracker = desktopstate::New(c.Tracker);
  systemproxy::SetHelperFactory([](const std::string& name) -> std::shared_ptr<systemproxy::Helper> {
    return std::make_shared<proxyCredentials>(credentialdesktop::GetHelper(name));
  });
  c.HttpClient = httpclient::NewBackendHttpClient(c.ComponentFactory, systemproxy::DefaultManager());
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
  c.Services->UserActivity = {c.IdleMonitor};
  c.Services->IdleMonitor = [monitor = c.IdleMonitor](const base::Context&) -> ::norvak::services::InitResult {
    return {{}, {}, [monitor](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
              monitor->Start(ctx, std::move(finish));
            }};
  };
  c.Services->VolumeBackupScheduler = c.VolumeBackupScheduler;
  c.Services->TrustedImagesTracker = [imageTracker](const base::Context&) -> ::norvak::services::InitResult {
    if (auto err = imageTracker->Initialize()) return {{}, err.Wrap("initializing image tracker")};
    return {{}, {}, [imageTracker](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
              imageTracker->Start(ctx, std::move(finish));
            }};
  };
  c.Services->VMStats = [vmStats](const base::Context&) -> ::norvak::services::InitResult {
    return {{},
            {},
            [vmStats](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
              vmStats->StartStatsFetcher(ctx, std::move(finish));
            }};
  };
  c.Services->Worktable = worktable::New();
  c.Services->Forgewatch = forgewatch;
  AddHTTPProxyTasks(network.tasks, services::HostPipe, gateway, c.IdleMonitor);
  AddRegistryAccessTask(network.tasks, c.RegistryAccess);
  network.tasks["syncwright daemon"] = [syncwrightDaemon](const base::Context&) -> ::norvak::services::InitResult {
    return {[syncwrightDaemon](const base::Context& ctx) { return syncwrightDaemon->Run(ctx); }, {}};
  };
  c.Services->CliContextWatcher = [cliContexts](const base::Context&) -> ::norvak::services::InitResult {
    if (auto err = cliContexts->Initialize()) return {{}, err.Wrap("initializing cli context watcher")};
    return {{},
            {},
            ::norvak::services::WhileRunning(
                "CLI context watcher", [cliContexts](const base::Context& ctx) { return cliContexts->Start(ctx); },
                [cliContexts] {
                  cliContexts->Stop();
                  return base::Error();
                })};
  };
  c.Services->ModulesServer = ModulesServerTask();
  c.Services->Network = std::move(network.tasks);

  c.Watcher = watchers::newWatcher(c.ComponentFactory, in.cancel);

  c.Cancel = std::make_shared<CancelState>();
  return c;
}

}  // namespace norvak::corehost::config
