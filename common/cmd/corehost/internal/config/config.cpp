/*
 * Assembles a whole backend from its inputs and returns it as one Completed value. Settings and
 * telemetry come first, then the user interface helpers, the network and engines, the resource
 * saver, the settings manager, and finally the routes and tasks. The order matters because each
 * part is handed the finished parts it depends on. The component factory, the engine event
 * dispatcher, the feature manager and the virtual listeners are made once and shared, which is how
 * separately built parts see the same settings, events and connections. The small adapter classes
 * let one component be passed where another package expects its own interface.
 */
#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/config/cmdline.h"

#include "common/pkg/paths/paths.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/config/apiproxy.h"
#include "common/cmd/corehost/internal/config/containerports.h"
#include "common/cmd/corehost/internal/config/engines.h"
#include "common/cmd/corehost/internal/config/fileshares.h"
#include "common/cmd/corehost/internal/config/network.h"
#include "common/cmd/corehost/internal/config/flags.h"
#include "common/cmd/corehost/internal/config/kubernetes.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/cmd/corehost/internal/config/serving.h"
#include "common/cmd/corehost/internal/config/settings_views.h"
#include "common/cmd/corehost/internal/config/smallservices.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/handlers/state/state.h"
#include "common/cmd/corehost/internal/handlers/wasm/wasm.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/config/modules.h"
#include "common/cmd/corehost/internal/handlers/diagnostics/diagnostics.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"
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
  // The adapter keeps no state of its own: the pause group behind it is the same one the engines
  // and the routes receive, so an idle pause and a requested one meet in a single object.
  explicit idlePause(std::shared_ptr<handlers::pause::Handler> h) : h_(std::move(h)) {}
  base::Error DoIdlePause(const base::Context& ctx) override { return h_->DoIdlePause(ctx); }
  base::Error Unpause(const base::Context& ctx) override { return h_->Unpause(ctx); }
  void SetIdleShutdown(bool stopped) override { h_->SetIdleShutdown(stopped); }

 private:
  std::shared_ptr<handlers::pause::Handler> h_;
};

}  // namespace

Completed NewBackendConfig(const Inputs& in) {
  Completed c;
  c.Options = in.options;
  // Foundations.
  c.ComponentFactory = component::NewFactory(in.loader);
  // Telemetry comes first after the settings: every component below may report through it.
  c.Tracker = in.telemetry;
  // A tracker supplied by the caller is used as it is, and the telemetry options are then never
  // built. Only a tracker started here gets a new session ID.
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
  // The stage is read once and kept as a value, unlike the two views above, so a later change of
  // the setting does not reach c.Stage or the engines built from it.
  c.Stage = component::NewSettings<stageSettings>(c.ComponentFactory)->Get().Stage;
  c.MainThread = mainthread::New();
  c.Alert = std::make_shared<alert::Alert>(c.ComponentFactory, FrontendExecutable);
  auto uiSettings = component::NewSettings<electron::settings>(c.ComponentFactory);
  // The launcher gets a function, not a value, so the analytics setting is read anew at each call.
  // The captured view stays alive with the launcher.
  c.Electron = std::make_shared<electron::Launcher>(
      FrontendExecutable, [uiSettings] { return uiSettings->Get().AnalyticsEnabled; },
      std::make_shared<launcherAlerter>(c.Alert));
  // Made before the error reporter, which takes this handler as an argument.
  c.DiagnosticsRoutes = handlers::diagnostics::NewHandler();
  c.ErrorReporter = NewErrorReporter(c.Electron, c.Tracker, in.options.Unattended, c.DiagnosticsRoutes);

  // Network and engines.
  auto gateway = ::norvak::socketforward::NewVirtualListeners();
  // The forwarder, the network and the serving inputs must all get this same gateway object; a
  // second one would split them across unrelated sets of listeners.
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
  // The pause group is built on the state group, so the state group has to exist first.
  auto pauseGroup = handlers::pause::NewHandler(in.ctx, stateGroup, handlers::pause::ForwardedDial(),
                                               handlers::pause::ForwardedDialLater());
  NetworkParts network = NewNetwork(c.ComponentFactory, gateway);
  // The engines take the forwarder, the pause group, the update check and the network, which is
  // why all of these are built above.
  EnginesParts engines = NewEngines(c.ComponentFactory, c.ErrorReporter, engineEventsDispatcher,
                                    {forwarder, pauseGroup, featureQuery, c.WslUpdate, network.network, c.Stage});
  c.FileserverService = NewFileserverService(in.ctx, c.ComponentFactory, engineEventsDispatcher);
  c.Engines = engines.engines;
  // The resource saver: from here on the engine routes, the settings manager and the Linux
  // engine API proxy reach the engines through it.
  auto apiCache = std::make_shared<apicache::Cache>();
  // The cache is marked invalid before the monitor gets it.
  apiCache->Invalidate();
  idle::Dependencies idleDeps;
  idleDeps.pauseHandler = std::make_shared<idlePause>(pauseGroup);
  // This must be the engines' own API, taken before engines.api is replaced below; the monitor
  // wraps it and passes calls on to it.
  idleDeps.engines = engines.api;
  idleDeps.featureQuery = featureQuery;
  idleDeps.cache = apiCache;
  idleDeps.dispatcher = engineEventsDispatcher;
  idleDeps.settings = component::NewSettings<idle::idleSettings>(c.ComponentFactory);
  // The same heartbeat instance that the usage analytics use, passed as a plain pointer that the
  // monitor does not own.
  idleDeps.heartbeat = &analytics::heartbeat::Instance();
  idleDeps.balloonPipe = services::HostPipe("norvakVirtualization");
  idleDeps.engineHost = LinuxEngineHost();
  // Captures its own shared pointer to the tracker instead of a reference to c, which is a local
  // of this function.
  idleDeps.fyi = [reporter = c.Tracker](const base::Error& err) { reporter->FYI(err, {}); };
  c.IdleMonitor = idle::Monitor::New(std::move(idleDeps));
  // Whatever reads engines.api after this line gets the monitor. Code that needs the engines woken
  // or counted as busy must therefore be wired below it, not above.
  engines.api = c.IdleMonitor;
  auto published = NewPublishedPorts(c.ComponentFactory, LinuxEngineHost(), network.network);
  FileSharesParts fileShares = NewFileShares(c.ComponentFactory);
  // The port manager given here also goes to Kubernetes and the routes, so the proxy lists the
  // same published ports that they work with.
  auto apiProxy = newAPIProxy(c.ComponentFactory, published.approver, published.manager, network.network,
                              engineEventsDispatcher, fileShares.rewriter, c.IdleMonitor, c.Features);
  c.APIProxyServer = apiProxy.server;
  c.Integrity = IntegrityStub();

  // The settings manager.
  c.CmdlineConfiguration = cmdlineconfiguration::New(c.ComponentFactory);
  // Both arguments now refer to the same monitor: once as the engine API, once as the monitor
  // itself.
  app::Collaborators collaborators = SettingsCollaborators(engines.api, c.IdleMonitor);
  auto kubernetesParts = NewKubernetes(in.ctx, c.ComponentFactory, engineEventsDispatcher, published.manager, c.Features);
  collaborators.kubernetesManager = kubernetesParts.manager;
  collaborators.cmdline = CmdlineForSettings(c.CmdlineConfiguration);
  collaborators.errorReporter = std::make_shared<appErrorReporter>(c.ErrorReporter);
  // Only live telemetry with a tracker fills this field; otherwise the collaborator keeps its
  // default.
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()->tracker) {
    collaborators.tracker = analytics::startup::AppTracker(live->core()->tracker);
  }
  // The wasm route group is the manager's listener: the user interface follows the steps there.
  auto wasmGroup = std::make_shared<handlers::wasm::Handler>();
  collaborators.wasmManager = NewWasmManager(wasmGroup);
  auto forgewatch = forgewatch::New();
  c.Forgewatch = forgewatch;
  // The reset callbacks hold shared pointers to the components they call, so they stay valid after
  // this function returns and c has been handed over.
  collaborators.reset.setComposeV1Alias = [cmdline = c.CmdlineConfiguration](bool on) { return cmdline->SetComposeV1Alias(on); };
  collaborators.reset.setCLIHints = [cmdline = c.CmdlineConfiguration](bool on) { return cmdline->SetCLIHints(on); };
  collaborators.reset.resetForgewatch = [forgewatch](const base::Context& ctx) { return forgewatch->Reset(ctx); };
  collaborators.reset.ensureCliContext = [](const base::Context& ctx, const app::CliContextConfig& config) {
    return clicontext::Ensure(ctx, config);
  };
  collaborators.reset.deleteAndResetFileShares = fileShares.deleteAndReset;
  collaborators.reset.isEnabled = [query = c.Features](const base::Context& ctx, std::string_view feature) {
    return query->IsEnabled(ctx, features::FeatureName(feature));
  };
  // Takes isEnabled from the line above, so that one must be assigned first, or the module reset
  // would receive an empty function.
  collaborators.reset.resetModules = ModulesReset(collaborators.reset.isEnabled,
                                                  app::settingsAccessor(component::NewSettings<app::Settings>(c.ComponentFactory)));
  // Collaborators is moved away here, so every field has to be set before this line.
  c.App = app::New(c.ComponentFactory, std::move(collaborators));

  // Route groups and servers, and the task set.
  ServingInputs serving;
  // The list is positional: its order has to follow the fields of the routes structure, and the
  // two null entries hold places in it. The parts set by name below must come after this
  // assignment, which replaces the whole structure.
  serving.routes = {engines.api, featureManager, stateGroup, pauseGroup, published.manager, engineEventsDispatcher, nullptr,
                    fileShares.daemon, c.IdleMonitor, nullptr};
  serving.routes.kubernetes = kubernetesParts;
  serving.routes.network = network.network;
  serving.routes.forwarder = forwarder;
  serving.routes.wasmGroup = wasmGroup;
  serving.engineHost = LinuxEngineHost();
  serving.forwarder = forwarder;
  serving.gateway = gateway;
  // The proxy is passed on twice: its task opens the pipes and serves them, while the component
  // itself is needed for following the current context.
  serving.apiProxy = apiProxy.task;
  serving.apiProxyServer = apiProxy.proxy;
  serving.tunnelryData = published.data;
  serving.resyncer = published.resyncer;
  serving.fileShares = fileShares.task;
  // The tasks are moved out last, once network.network has been handed to everyone who needs it.
  serving.networkTasks = std::move(network.tasks);
  // Receives c as filled so far, so the components that routes and tasks use must be assigned
  // above. The watcher and the cancel state are assigned only afterwards.
  NewRoutesAndTasks(in, c, std::move(serving));

  c.Watcher = watchers::newWatcher(c.ComponentFactory, in.cancel);

  c.Cancel = std::make_shared<CancelState>();
  return c;
}

}  // namespace norvak::corehost::config
