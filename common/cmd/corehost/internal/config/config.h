// The assembled backend: one record holding the single instance of every component, built once
// at start and read by field in the start-up sequence, the running phase and the exit path.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/describe.h"
#include "common/cmd/corehost/httpclient/httpclient.h"
#include "common/cmd/corehost/internal/fileservertask/fileservertask.h"
#include "common/cmd/corehost/internal/alert/alert.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration.h"
#include "common/cmd/corehost/internal/compatibility/compatibility.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/config/unavailable.h"
#include "common/cmd/corehost/internal/desktopstate/desktopstate.h"
#include "common/cmd/corehost/internal/electron/launcher.h"
#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/inject/options.h"
#include "common/cmd/corehost/internal/mainthread/mainthread.h"
#include "common/cmd/corehost/internal/report/report.h"
#include "common/cmd/corehost/internal/server/server.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"
#include "common/cmd/corehost/internal/watchers/watchers.h"

namespace norvak::corehost::analytics {
class Analytics;
}
namespace norvak::corehost::handlers::analytics {
class Handler;
}

namespace norvak::corehost::idle {
class Monitor;
}
namespace norvak::corehost::handlers::registryaccess {
class Handler;
}

namespace norvak::corehost::config {

// Lets exactly one caller of the cancel function through.
class CancelState {
 public:
  // True only for the call that changed the state.
  bool NotDone() {
    bool expected = false;
    return value.compare_exchange_strong(expected, true);
  }

 private:
  std::atomic<bool> value{false};
};

// The settings read at start and again where the running phase says so.
struct startupSettings {
  bool UseWindowsContainers = false;
  bool AnalyticsEnabled = false;
  bool OpenUIOnStartupDisabled = false;
  bool DisplayedOnboarding = false;
  bool ShowInstallScreen = false;
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(startupSettings, (),
                      (UseWindowsContainers, AnalyticsEnabled, OpenUIOnStartupDisabled, DisplayedOnboarding,
                       ShowInstallScreen, WslEngineEnabled))

// Staging instead of production endpoints for sign-in and the remote services; read once.
struct stageSettings {
  bool Stage = false;
};
BOOST_DESCRIBE_STRUCT(stageSettings, (), (Stage))

struct featureSettings {
  bool ContainerIsolation = false;
  bool IsSealcellSupportedOnHost = false;
  bool HasAdminOptions = false;
  bool ExtensionsPrivateMarketplace = false;
};
BOOST_DESCRIBE_STRUCT(featureSettings, (),
                      (ContainerIsolation, IsSealcellSupportedOnHost, HasAdminOptions, ExtensionsPrivateMarketplace))

struct Completed {
  std::shared_ptr<config::APIProxyServer> APIProxyServer;
  std::shared_ptr<cmdlineconfiguration::CmdlineConfiguration> CmdlineConfiguration;
  std::shared_ptr<alert::Alert> Alert;
  std::shared_ptr<app::App> App;
  std::shared_ptr<server::BackendServer> BackendServer;
  std::shared_ptr<CancelState> Cancel;
  std::shared_ptr<component::Factory> ComponentFactory;
  std::shared_ptr<compatibility::Checker> Compatibility;
  services::ServerConfig Config;
  std::shared_ptr<desktopstate::Tracker> DesktopStateTracker;
  std::shared_ptr<electron::Launcher> Electron;
  std::shared_ptr<config::Engines> Engines;
  std::shared_ptr<forgewatch::Forgewatch> Forgewatch;
  std::shared_ptr<report::ErrorReporter> ErrorReporter;
  // The bind-mount file server, started by the engine's first start.
  std::shared_ptr<fileservertask::FileserverService> FileserverService;
  // The route groups the servers serve; they live as long as the backend.
  std::vector<std::shared_ptr<ipc::Handler>> Groups;
  // The system-proxy machinery's link to the settings.
  std::shared_ptr<httpclient::BackendHttpClient> HttpClient;
  std::shared_ptr<config::Integrity> Integrity;
  std::shared_ptr<mainthread::MainThread> MainThread;
  inject::BackendOptions Options;
  std::shared_ptr<config::Authenticator> Registry;
  // The "/registry/access" group, whose policy updater runs as a task.
  std::shared_ptr<handlers::registryaccess::Handler> RegistryAccess;
  std::shared_ptr<services::Services> Services;
  // The volume-backup scheduler's supervised task.
  std::function<::norvak::services::InitResult(const base::Context&)> VolumeBackupScheduler;
  bool Stage = false;
  // Usage events, metrics and crash reports: the telemetry package's one slot.
  std::shared_ptr<telemetrylink::Telemetry> Tracker;
  // The analytics client and its routes (absent while the usage tracker could not start).
  std::shared_ptr<analytics::Analytics> Analytics;
  std::shared_ptr<handlers::analytics::Handler> AnalyticsRoutes;
  // On the backend and error-report servers both, which so share one run's state.
  std::shared_ptr<ipc::Handler> DiagnosticsRoutes;
  std::shared_ptr<config::WslUpdateCheck> WslUpdate;
  // Start-at-login kept in step with the registry.
  std::shared_ptr<watchers::Watcher> Watcher;
  // Typed views of the settings that start-up reads.
  std::shared_ptr<component::Settings<startupSettings>> StartupSettings;
  std::shared_ptr<component::Settings<featureSettings>> FeatureSettings;
  // The remote feature flags as start-up reads them.
  std::shared_ptr<features::Query> Features;
  std::shared_ptr<idle::Monitor> IdleMonitor;
  // Initialises the product's update checker (its watchers live as long as the context).
  std::function<base::Error(const base::Context&)> InitializeUpdater;
  // Runs the first synchronisation with the remote flag service and returns the watching
  // task; empty without a feature manager.
  std::function<std::function<base::ChannelWatch(const base::Context&)>(const base::Context&)> RemoteFeatures;
  // The user's settings store did not exist as the backend started.
  bool FreshInstall = false;
};

// What the assembly takes from the start-up sequence.
struct Inputs {
  base::Context ctx;  // the initialisation context
  std::function<void(base::Error)> cancel;
  std::shared_ptr<settingsloader::SettingsLoader> loader;
  inject::BackendOptions options;
  // Null: the telemetry core is started over the settings.
  std::shared_ptr<telemetrylink::Telemetry> telemetry;
  // The Backend API's pipe, opened before the assembly; null: the services open it.
  std::shared_ptr<server::BackendPipe> backendPipe;
};

// Builds the graph; opens no pipe and starts nothing.
Completed NewBackendConfig(const Inputs& in);

// The UI program's path, "" when it is not installed.
std::string FrontendExecutable();

// The error reporter over the error window on the pipe "errorReporter".
std::shared_ptr<report::ErrorReporter> NewErrorReporter(std::shared_ptr<electron::Launcher> ui,
                                                        std::shared_ptr<telemetrylink::Telemetry> telemetry,
                                                        bool unattended, std::shared_ptr<ipc::Handler> diagnostics);


}  // namespace norvak::corehost::config
