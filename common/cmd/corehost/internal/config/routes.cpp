#include "common/cmd/corehost/internal/config/routes.h"

#include "common/cmd/corehost/internal/clicontext/watcher.h"
#include "common/cmd/corehost/internal/config/containerports.h"
#include "common/cmd/corehost/internal/config/engines.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/handlers/state/state.h"
#include "common/cmd/corehost/internal/stats/stats.h"
#include "common/cmd/corehost/internal/handlers/analytics/analytics.h"
#include "common/cmd/corehost/internal/handlers/profiling/profiling.h"
#include "common/cmd/corehost/internal/handlers/debug/debug.h"
#include "common/cmd/corehost/internal/handlers/tests/tests.h"
#include "common/pkg/backend/client.h"

#include "common/cmd/corehost/internal/handlers/app/app.h"
#include "common/cmd/corehost/internal/handlers/certificates/certificates.h"
#include "common/cmd/corehost/internal/handlers/clicompletion/clicompletion.h"
#include "common/cmd/corehost/internal/handlers/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/handlers/compose/compose.h"
#include "common/cmd/corehost/internal/handlers/constants/constants.h"
#include "common/cmd/corehost/internal/handlers/containers/containers.h"
#include "common/cmd/corehost/internal/handlers/dashboard/dashboard.h"
#include "common/cmd/corehost/internal/handlers/engine/engine.h"
#include "common/cmd/corehost/internal/handlers/events/events.h"
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing.h"
#include "common/cmd/corehost/internal/handlers/syncwright/syncwright.h"
#include "common/cmd/corehost/internal/handlers/idle/idle.h"
#include "common/cmd/corehost/internal/handlers/images/images.h"
#include "common/cmd/corehost/internal/handlers/install/install.h"
#include "common/cmd/corehost/internal/handlers/locks/locks.h"
#include "common/cmd/corehost/internal/handlers/notify/notify.h"
#include "common/cmd/corehost/internal/handlers/ports/ports.h"
#include "common/cmd/corehost/internal/handlers/system/system.h"
#include "common/cmd/corehost/internal/handlers/telemetry/telemetry.h"
#include "common/cmd/corehost/internal/handlers/time/time.h"
#include "common/cmd/corehost/internal/handlers/httpproxy/httpproxy.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/cmd/corehost/internal/handlers/translume/translume.h"
#include "common/cmd/corehost/internal/handlers/versions/versions.h"
#include "common/cmd/corehost/internal/handlers/wasm/wasm.h"
#include "common/cmd/corehost/internal/handlers/wsl/wsl.h"
#include "common/cmd/corehost/internal/locks/locks.h"
#include "common/cmd/corehost/internal/config/registryaccess.h"
#include "common/cmd/corehost/internal/config/signin.h"
#include "common/cmd/corehost/internal/handlers/registry/registry.h"
#include "common/cmd/corehost/internal/config/volumes.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"
#include "cli/command/cli.h"
#include "common/cmd/corehost/internal/config/cmdline.h"
#include "common/cmd/corehost/internal/config/flags.h"
#include "common/cmd/corehost/internal/experiments/experiments.h"
#include "common/cmd/corehost/internal/config/updater.h"
#include "cli/plugins/manager/manager.h"
#include "common/cmd/corehost/internal/handlers/cadenza/cadenza.h"
#include "common/cmd/corehost/internal/handlers/cloud/cloud.h"

namespace norvak::corehost::config {
namespace {

// The user's command-line plug-ins, read afresh on each call as the command line would find them.
handlers::constants::PluginLister commandLinePlugins() {
  return [](const base::Context&) -> base::Result<std::vector<handlers::constants::PluginCandidate>> {
    // The object only provides the configuration file: it is never initialised.
    auto cli = cli::command::NewNorvakCli();
    if (!cli.ok()) return cli.error();
    auto plugins = cli::plugins::manager::ListPlugins(**cli, {});
    if (!plugins.ok()) return plugins.error();
    std::vector<handlers::constants::PluginCandidate> out;
    for (auto& plugin : *plugins) out.push_back({plugin.Name, plugin.Path, plugin.Err});
    return out;
  };
}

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

}  // namespace

void NewRouteGroups(const Inputs& in, Completed& c, const RouteInputs& r) {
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
  auto httpproxyGroup = std::make_shared<handlers::httpproxy::Handler>(systemproxy::DefaultManager());
  auto proxyGroup = std::make_shared<handlers::httpproxy::ProxyHandler>();
  c.Groups.insert(c.Groups.end(), {httpproxyGroup, proxyGroup});
  server::BackendGroups groups;
  groups.app = appGroup.get();
  groups.system = systemGroup.get();
  groups.time = timeGroup.get();
  groups.telemetry = telemetryGroup.get();
  auto certificatesGroup = std::make_shared<handlers::certificates::Handler>();
  auto eventsGroup = handlers::events::NewHandler(r.dispatcher);
  c.Groups.insert(c.Groups.end(), {certificatesGroup, eventsGroup});
  groups.certificates = certificatesGroup.get();
  if (r.stats) {
    auto statsGroup = std::make_shared<stats::Handler>(r.stats);
    c.Groups.push_back(statsGroup);
    groups.stats = statsGroup.get();
  }
  auto identityProvider = NewIdentityProviderClient(c.Stage);
  c.RegistryAccess = NewRegistryAccessGroup(c.ComponentFactory, [identityProvider] { return identityProvider->Tokens().Access; });
  c.Groups.push_back(c.RegistryAccess);
  groups.registryaccess = c.RegistryAccess.get();
  SignIn signIn = NewSignIn(in.ctx, c.Stage, identityProvider, c.ComponentFactory, c.RegistryAccess, c.Tracker);
  c.Registry = signIn.startup;
  auto registryGroup = std::make_shared<handlers::registry::Handler>(
      signIn.service, [tracker = c.Tracker](const std::string& text) {
        if (tracker) tracker->FYI(base::Error::New(text), {});
      });
  c.Groups.push_back(registryGroup);
  groups.registry = registryGroup.get();
  groups.events = eventsGroup.get();
  groups.versions = versionsGroup.get();
  groups.httpproxy = httpproxyGroup.get();
  groups.proxy = proxyGroup.get();
  auto openUI = [ui = c.Electron](const std::string& page, const std::vector<std::string>& args) {
    return ui->Open(page, args);
  };
  systemproxy::DefaultServer().r = handlers::httpproxy::NewProxyLoginReauthenticator(openUI);
  auto engineGroup =
      handlers::engine::NewHandler(openUI, r.engines, r.features, c.ComponentFactory);
  auto dashboardGroup = std::make_shared<handlers::dashboard::Handler>(c.Tracker, openUI);
  auto notifyGroup = std::make_shared<handlers::notify::Handler>(handlers::notify::SettingsAlerter(c.Alert), in.ctx);
  if (r.kubernetes.manager) {
    auto kubernetesGroup = NewKubernetesRoutes(r.kubernetes, c.ComponentFactory);
    r.kubernetes.setNotifier(notifyGroup);
    c.Groups.push_back(kubernetesGroup);
    groups.kubernetes = kubernetesGroup.get();
  }
  auto idleGroup = std::make_shared<handlers::idle::Handler>(r.idleMonitor);
  auto portsGroup = std::make_shared<handlers::ports::Handler>(r.ports);
  auto filesharingGroup = handlers::filesharing::NewHandler(c.ComponentFactory, in.options.Unattended);
  auto syncwrightGroup = handlers::syncwright::NewHandler(r.syncwright, c.ComponentFactory, r.features, r.idleMonitor);
  auto locksGroup = std::make_shared<handlers::locks::Handler>(std::make_shared<containerFolderLocks>());
  auto wslGroup = handlers::wsl::NewHandler(std::make_shared<wslLister>(), c.ComponentFactory);
  auto clicompletionGroup = std::make_shared<handlers::clicompletion::Handler>(CmdlineForCompletion(c.CmdlineConfiguration));
  auto clicontextGroup = std::make_shared<handlers::clicontext::Handler>(handlers::clicontext::ProductContexts(), r.cliContexts);
  r.dispatcher->Subscribe(clicontextGroup);
  auto constantsGroup = std::make_shared<handlers::constants::Handler>(commandLinePlugins());
  auto containersGroup = std::make_shared<handlers::containers::Handler>(nullptr);
  auto composeGroup = handlers::compose::NewHandler(c.ComponentFactory);
  auto translumeGroup = handlers::translume::NewHandler(c.ComponentFactory, r.features);
  auto imagesGroup = std::make_shared<handlers::images::Handler>(signIn.images, nullptr);
  auto installGroup = handlers::install::NewHandler(c.ComponentFactory, CmdlineForInstall(c.CmdlineConfiguration),
                                                    handlers::install::PlatformIntegrityChecker(), c.ErrorReporter);
  c.Groups.insert(c.Groups.end(), {engineGroup, r.stateGroup, idleGroup, portsGroup, filesharingGroup, locksGroup,
                                   wslGroup, clicompletionGroup, constantsGroup, containersGroup, composeGroup,
                                   translumeGroup, imagesGroup, installGroup, dashboardGroup, notifyGroup,
                                   r.pauseGroup, clicontextGroup, syncwrightGroup});
  groups.pause = r.pauseGroup.get();
  groups.notify = notifyGroup.get();
  groups.dashboard = dashboardGroup.get();
  groups.install = installGroup.get();
  groups.images = imagesGroup.get();
  groups.translume = translumeGroup.get();
  groups.containers = containersGroup.get();
  groups.compose = composeGroup.get();
  groups.engine = engineGroup.get();
  groups.state = r.stateGroup.get();
  groups.idle = idleGroup.get();
  groups.ports = portsGroup.get();
  groups.filesharing = filesharingGroup.get();
  groups.syncwright = syncwrightGroup.get();
  groups.locks = locksGroup.get();
  groups.wsl = wslGroup.get();
  if (r.wasmGroup) {
    c.Groups.push_back(r.wasmGroup);
    groups.wasm = r.wasmGroup.get();
  }
  groups.clicompletion = clicompletionGroup.get();
  groups.clicontext = clicontextGroup.get();
  groups.constants = constantsGroup.get();
  if (r.cloudGroup) {
    c.Groups.push_back(r.cloudGroup);
    groups.cloud = r.cloudGroup.get();
  }
  if (r.cadenzaGroup) {
    c.Groups.push_back(r.cadenzaGroup);
    groups.cadenza = r.cadenzaGroup.get();
  }
  auto volumes = NewVolumeRoutes(in.ctx, c.ComponentFactory, signIn.volumes);
  c.Groups.push_back(volumes.group);
  groups.volumebackup = volumes.group.get();
  c.VolumeBackupScheduler = volumes.scheduler;
  const auto& featureManager = r.features;
  FlagParts flags = NewFlagParts(c.ComponentFactory, c.Stage, featureManager);
  UpdateParts updater = NewUpdater(c.ComponentFactory, c.Tracker, FeatureBroadcaster(c.Tracker, featureManager),
                                   /*developerMode=*/false, in.options.Unattended);
  c.Groups.push_back(updater.routes);
  groups.update = updater.routes.get();
  c.InitializeUpdater = [checker = updater.checker](const base::Context& ctx) { return checker->Initialize(ctx); };
  // Weak: the checker ends with the route groups, whose stop joins its checks, not with the
  // sign-in service.
  signIn.loginInfo->Add([routes = std::weak_ptr(updater.routes)](const base::Context&, const auth::NorvakHubInfo&) {
    if (auto r = routes.lock()) r->UpdateLoginInfo();
  });
  signIn.loginInfo->Add([m = flags.experimentsManager](const base::Context& ctx, const auth::NorvakHubInfo& info) {
    m->UpdateLoginInfo(ctx, info);
  });
  c.Groups.insert(c.Groups.end(), {flags.features, flags.experiments});
  groups.features = flags.features.get();
  groups.experiments = flags.experiments.get();
  c.RemoteFeatures = flags.startWatcher;
  groups.analytics = c.AnalyticsRoutes.get();
  c.Groups.push_back(c.DiagnosticsRoutes);
  groups.diagnostics = c.DiagnosticsRoutes.get();
  auto profilingGroup = std::make_shared<handlers::profiling::Handler>();
  c.Groups.push_back(profilingGroup);
  groups.profiling = profilingGroup.get();
  auto debugGroup = std::make_shared<handlers::debug::Handler>(r.forwarder, r.network, backend::NewClient("debug"));
  c.Groups.push_back(debugGroup);
  groups.debug = debugGroup.get();
  if (in.options.Unattended) {
    auto testsGroup = std::make_shared<handlers::tests::Handler>(true);
    c.Groups.push_back(testsGroup);
    groups.tests = testsGroup.get();
  }
  if (c.AnalyticsRoutes) c.Groups.push_back(c.AnalyticsRoutes);
  c.BackendServer = server::NewBackendServer(groups, in.backendPipe);
  auto cli = server::NewCLIServer(c.AnalyticsRoutes.get(), flags.features.get(), nullptr, translumeGroup.get());
  auto gui = server::NewGUIServer(flags.features.get());
  c.Config = services::ServerConfig{c.BackendServer, cli, gui, c.ErrorReporter, in.backendPipe};
}

}  // namespace norvak::corehost::config
