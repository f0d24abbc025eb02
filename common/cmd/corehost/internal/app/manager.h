// The application settings manager: shows the settings in grouped form, validates and applies the
// user's changes (with the engine restarts, disk moves and reconfigurations they need) and carries
// the factory reset and uninstall.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration_settings.h"
#include "common/cmd/corehost/internal/app/datafolder.h"
#include "common/cmd/corehost/internal/app/grouped.h"
#include "common/cmd/corehost/internal/app/merge.h"
#include "common/cmd/corehost/internal/app/reset.h"
#include "common/cmd/corehost/internal/app/settings.h"
#include "common/cmd/corehost/internal/app/settings_view.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/system/system.h"

namespace norvak::corehost::app {

// ---- What the manager needs of other subsystems ----

// Shows an error with its recovery to the user; returns the action chosen.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) = 0;
};

// The engine lifecycle.
class EngineAPI {
 public:
  virtual ~EngineAPI() = default;
  // The current engine's status; "stopped" when it is stopped.
  virtual std::string State() = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

class KubernetesManager {
 public:
  virtual ~KubernetesManager() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx, bool force) = 0;
  virtual base::Error SwitchMode(const base::Context& ctx) = 0;
  virtual base::Error Reset(const base::Context& ctx) = 0;
  virtual base::Error ModifyKubernetesDashboardInstallation(const base::Context& ctx) = 0;
  virtual base::Error ResetHostState() = 0;
};

// Installs or removes the Wasm runtimes in the VM.
class WasmManager {
 public:
  virtual ~WasmManager() = default;
  virtual base::Error Install(const base::Context& ctx) = 0;
  virtual base::Error Uninstall(const base::Context& ctx) = 0;
};

class IdleMonitor {
 public:
  virtual ~IdleMonitor() = default;
  // Keep the VM from pausing while the Wasm runtimes change.
  virtual void BeforeUpdateWasm() = 0;
  virtual void AfterUpdateWasm() = 0;
  virtual void PushRunningEvent() = 0;
};

// A usage event: Name is the event's type ("ActionRestart", "ActionSwitchToWSL2",
// "ActionSwitchToHyperV", "LegacyEvent"); Action and Properties belong to the legacy event.
struct UsageEvent {
  std::string Name;
  std::string Action;
  std::map<std::string, base::json::Any> Properties;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void TrackEvent(const UsageEvent& event) = 0;
};

// The install-level command-line set-up: the command-line configuration's own settings.
using CmdlineConfig = cmdlineconfiguration::Settings;

class CmdlineConfiguration {
 public:
  virtual ~CmdlineConfiguration() = default;
  virtual base::Error UpdateCmdlineConfiguration(const CmdlineConfig& config, bool first,
                                                 bool configureShellCompletion) = 0;
};

// The system proxy component and the network address checks.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual base::Error UpdateAndApplyProxyConfiguration() = 0;
  virtual base::Error StartWindowsNorvakdProxy() = 0;
  // The address without user information ("parsing proxy URL" when it cannot be parsed).
  virtual base::Result<std::string> ObfuscateProxyCredentials(const std::string& address) = 0;
  // The network address validator: the network prefix must be a /24 and each proxy address,
  // when not blank, credential-free with a numeric port.
  virtual base::Error ValidateNetwork(const std::string& networkType, const std::string& cidr,
                                      const std::string& httpProxy, const std::string& httpsProxy) = 0;
};

struct Collaborators {
  std::shared_ptr<ErrorReporter> errorReporter;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<EngineAPI> engines;
  std::shared_ptr<KubernetesManager> kubernetesManager;
  std::shared_ptr<CmdlineConfiguration> cmdline;
  std::shared_ptr<WasmManager> wasmManager;
  std::shared_ptr<IdleMonitor> idleMonitor;
  std::shared_ptr<SystemProxy> systemProxy;
  // Operating-system facts and physical memory; the process-wide getter when empty.
  std::shared_ptr<system::InfoGetter> systemInfo;
  // The privileged service and WSL requests of the data-folder move; its error report defaults
  // to errorReporter.
  DataMoveHooks dataMove;
  // The factory reset's own collaborators (features, modules, engine clean-up and restart, image
  // store rule, forgewatch, command-line context and configuration, file shares). The manager
  // fills the settings hooks, and the engine stop and Kubernetes host state when left empty.
  ResetHooks reset;
  // The reset's folders and file lists; the well-known folders' when absent.
  std::optional<ResetPaths> resetPaths;
};

// The few settings the modules updater reads.
struct ModulesSettings {
  bool DisableModulesUpdate = false;
  std::vector<std::string> IntegratedWslDistros;
  bool UseNightlyBuildUpdates = false;
};

// Read-only access to those settings through the manager's view; never fails.
class settingsAccessor {
 public:
  explicit settingsAccessor(std::shared_ptr<component::Settings<Settings>> view) : view(std::move(view)) {}
  base::Result<ModulesSettings> GetSettings(const base::Context& ctx) const;

 private:
  std::shared_ptr<component::Settings<Settings>> view;
};

// ---- The manager ----

// The answer to a change request: the grouped form after the change, and whether the VM restarts.
struct ApplySettingsResult : GroupedSettings {
  bool RestartVM = false;
  std::string RestartVMReason;
};
BOOST_DESCRIBE_STRUCT(ApplySettingsResult, (GroupedSettings), (RestartVM, RestartVMReason))
NORVAK_TAGS(ApplySettingsResult, {"RestartVM", R"(json:"restartVM")"},
            {"RestartVMReason", R"(json:"restartVMReason")"})

// What a change request changes and what it needs.
struct settingsChangeFlags {
  bool RestartVM = false;
  std::string RestartVMReason;
  bool SwitchLinuxEngine = false;
  bool ToggleKubernetes = false;
  bool SwitchKubernetesMode = false;
  bool ChangeKubernetesNodesCount = false;
  bool ChangeKubernetesNodesVersion = false;
  bool ModifyKubernetesDashboardInstallation = false;
  bool ReconfigureCmdline = false;
  bool ConfigureShellCompletion = false;
  bool ChangeDataDisk = false;
  // The proposed UseWindowsContainers; absent until a change was proposed.
  std::optional<bool> WindowsContainers;
};
BOOST_DESCRIBE_STRUCT(settingsChangeFlags, (),
                      (RestartVM, RestartVMReason, SwitchLinuxEngine, ToggleKubernetes, SwitchKubernetesMode,
                       ChangeKubernetesNodesCount, ChangeKubernetesNodesVersion,
                       ModifyKubernetesDashboardInstallation, ReconfigureCmdline, ConfigureShellCompletion,
                       ChangeDataDisk, WindowsContainers))

struct settingsChange : settingsChangeFlags {
  bool anything = false;
  Settings currentSettings;
  Settings newSettings;
  SettingsDiff settingsDiff;
  std::vector<std::string> changedFields;

  // Indented JSON of the main flags, the changed fields and the difference (for logs).
  std::string String() const;
};

// The fields whose change needs a restart of the VM, in the order the reason names them.
const std::vector<std::string>& restartFields();

// The network address checks on the record's network type, prefix and override proxies.
base::Error Validate(const Settings& s, SystemProxy& proxy);

class App {
 public:
  virtual ~App() = default;
  virtual base::Error Cleanup() = 0;
  virtual GroupedSettings ConvertToGroupedSettings(const Settings& s) = 0;
  virtual GroupedSettings GetGroupedSettings(const base::Context& ctx) = 0;
  virtual base::Error Initialize() = 0;
  virtual base::Error Reset(const base::Context& ctx) = 0;
  virtual base::Error ResetWithRestart(const base::Context& ctx) = 0;
  virtual base::Error Uninstall(const base::Context& ctx, const std::string& dataFolder) = 0;
  // The result holds the grouped form read after the change even when the error is set.
  virtual base::Partial<ApplySettingsResult> UpdateSettings(const base::Context& ctx,
                                                                     const ChangeRequest& request) = 0;
};

class Manager : public App {
 public:
  Manager(std::shared_ptr<component::Factory> factory, Collaborators collaborators);
  // proxyRestartFunc refers to this manager.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Error Cleanup() override;
  GroupedSettings ConvertToGroupedSettings(const Settings& s) override;
  GroupedSettings GetGroupedSettings(const base::Context& ctx) override;
  base::Error Initialize() override;
  base::Error Reset(const base::Context& ctx) override { return resetter->Reset(ctx); }
  base::Error ResetWithRestart(const base::Context& ctx) override { return resetter->ResetWithRestart(ctx); }
  base::Error Uninstall(const base::Context& ctx, const std::string& dataFolder) override {
    return resetter->Uninstall(ctx, dataFolder);
  }
  base::Partial<ApplySettingsResult> UpdateSettings(const base::Context& ctx,
                                                             const ChangeRequest& request) override;

  // The record and its grouped form, shared folders sorted.
  std::pair<Settings, GroupedSettings> getSettings(const base::Context& ctx);
  base::Result<settingsChange> proposeSettingsChange(const base::Context& ctx, const ChangeRequest& request);
  base::Error applySettingsChanges(const base::Context& ctx, settingsChange& change);

  settingsAccessor accessor() const { return settingsAccessor(settings); }

  // Restarts the system proxy; the flag: the Windows engine's port override changed.
  std::function<base::Error(bool)> proxyRestartFunc;

 private:
  void moveDataFolder(const base::Context& ctx, Settings& proposed, const Settings& current);

  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<component::Settings<Settings>> settings;
  std::shared_ptr<component::SettingsUpdater<Settings>> settingsUpdater;
  Collaborators c;
  std::unique_ptr<Resetter> resetter;
  system::OsInfo osInfo;
  std::vector<std::string> filesToRemoveOnUninstall;
  std::string vmDir;
};

std::shared_ptr<Manager> New(std::shared_ptr<component::Factory> factory, Collaborators collaborators);

// Records the usage event of an applied change; values that may identify the user are redacted.
void trackSettingsChanged(Tracker& tracker, const SettingsDiff& diff);

}  // namespace norvak::corehost::app
