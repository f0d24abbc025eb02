#include "common/cmd/corehost/internal/config/serving.h"

#include "cli/config/config.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"
#include "common/cmd/corehost/internal/clicontext/watcher.h"
#include "common/cmd/corehost/internal/config/analytics.h"
#include "common/cmd/corehost/internal/config/flags.h"
#include "common/cmd/corehost/internal/config/modules.h"
#include "common/cmd/corehost/internal/config/extensions.h"
#include "common/cmd/corehost/internal/config/registryaccess.h"
#include "common/cmd/corehost/internal/config/remote.h"
#include "common/cmd/corehost/internal/config/signin.h"
#include "common/cmd/corehost/internal/config/smallservices.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/cmd/corehost/internal/imagetracker/imagetracker.h"
#include "common/cmd/corehost/internal/inference/manager.h"
#include "common/cmd/corehost/internal/otelmgr/otelmgr.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/stats/stats.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"
#include "common/cmd/corehost/internal/worktable/worktable.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/ipc/transport.h"
#include "common/pkg/paths/paths.h"
#include "platform/env.h"

namespace norvak::corehost::config {

void NewRoutesAndTasks(const Inputs& in, Completed& c, ServingInputs s) {
  const auto& engineEventsDispatcher = s.routes.dispatcher;
  const auto& featureQuery = c.Features;
  const auto& pauseGroup = s.routes.pauseGroup;
  // The command line's folder is the one of the home corehost uses for everything else (the
  // folders root of a test run included), unless NORVAK_CONFIG names another.
  if (!platform::LookupEnv(cli::config::EnvOverrideConfigDir).value_or("").size()) {
    cli::config::SetDir(paths::Home(".norvak"));
  }
  auto cliContexts = std::make_shared<clicontext::Watcher>(cli::config::Dir());
  auto vmStats = stats::New(*engineEventsDispatcher);
  imagetracker::Options imageOptions;
  imageOptions.endpoint = ImageAnalysisEndpoint();
  imageOptions.newEngineClient = [host = s.engineHost] { return engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithHost(host)}); };
  std::shared_ptr<analytics::tracking::Tracker> usageTracker;
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()) usageTracker = live->core()->tracker;
  auto imageTracker = imagetracker::NewImageTracker(
      [usageTracker](const analytics::data::EventTrustedImage& e) {
        if (usageTracker) usageTracker->TrackEvent(e);
      },
      featureQuery, analytics::heartbeat::Instance(), std::move(imageOptions));
  auto containerEvents = NewAnalytics(
      c, engineEventsDispatcher, [pauseGroup](const base::Context& ctx) { return pauseGroup->Unpause(ctx); },
      s.routes.features,
      [host = s.engineHost] { return engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithHost(host)}); });
  s.routes.cliContexts = cliContexts;
  s.routes.stats = vmStats;
  RemoteParts remote = NewRemoteParts(c, s.routes.features, cliContexts);
  s.routes.cloudGroup = remote.cloudGroup;
  s.routes.cadenzaGroup = remote.cadenzaGroup;
  NewRouteGroups(in, c, s.routes);
  c.Compatibility = compatibility::NewChecker();
  c.DesktopStateTracker = desktopstate::New(c.Tracker);
  InstallProxyCredentialStore();
  c.HttpClient = httpclient::NewBackendHttpClient(c.ComponentFactory, systemproxy::DefaultManager());
  RegisterHeartbeatCollectors();

  // The task set.
  c.Services = std::make_shared<services::Services>();
  c.Services->Cfg = c.Config;
  c.Services->CancelBackend = in.cancel;
  c.Services->ErrorReporter = c.ErrorReporter;
  c.Services->SocketForwarder = s.forwarder;
  c.Services->APIProxy = s.apiProxy;
  c.Services->TunnelryData = s.tunnelryData;
  c.Services->Resyncer = s.resyncer;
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
  c.Services->ContainerEventsTracker = std::move(containerEvents);
  c.Services->OTelManager = [otel = otelmgr::NewManager(usageTracker, c.ComponentFactory, in.options.Telemetry,
                                                        in.options.TelemetryEndpoint, featureQuery)](const base::Context&) {
    return ::norvak::services::InitResult{
        {}, {}, [otel](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
          otel->Start(ctx, std::move(finish));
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
  c.Services->Forgewatch = c.Forgewatch;
  AddHTTPProxyTasks(s.networkTasks, services::HostPipe, s.gateway, c.IdleMonitor);
  AddRegistryAccessTask(s.networkTasks, c.RegistryAccess);
  s.networkTasks["syncwright daemon"] = s.fileShares;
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
  if (s.apiProxyServer) {
    c.Services->APIProxySwitcher = [server = s.apiProxyServer, cliContexts](const base::Context&) {
      return ::norvak::services::InitResult{[server, cliContexts](const base::Context& ctx) {
        return server->Run(ctx, [cliContexts](const base::Context& waitCtx, const std::string& current,
                                              const std::vector<cli::context::store::Metadata>& list)
                                    -> base::Result<apiproxy::ContextList> {
          auto changed = cliContexts->WaitForContextListChange(waitCtx, current, list);
          if (!changed.ok()) return changed.error();
          return apiproxy::ContextList{changed->current, std::move(changed->contexts)};
        });
      }};
    };
  }
  auto modulesServer = NewModulesServer();
  c.Services->ModulesServer = modulesServer.task;
  c.Services->ModulesForVM = modulesServer.current;
  c.Services->CloudManager = remote.manager;
  auto inferenceManager = std::make_shared<inference::Manager>(inference::ManagerOptions{
      .settings = c.ComponentFactory, .transport = nullptr, .userAgent = ipc::DefaultUserAgent()});
  c.Services->InferenceManager = [inferenceManager](const base::Context& ctx) {
    return inferenceManager->Task().InitAndRun(ctx);
  };
  c.Services->ExtensionsManager = ExtensionsManagerTask();
  c.Services->Network = std::move(s.networkTasks);
}

}  // namespace norvak::corehost::config
