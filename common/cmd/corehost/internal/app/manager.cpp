/*
 * Reads the application settings and carries out changes to them. UpdateSettings works in two
 * stages: proposeSettingsChange merges and validates a request and compares the old and new
 * records to set flags for what is affected, then applySettingsChanges acts on those flags in a
 * fixed order, from the command line and the engine stop, through the store, to the engine start,
 * wasm shims and Kubernetes. The collaborators in c do the outside work, and the constructor fills
 * some gaps among them. Initialize has to run before settings are converted, because the form
 * depends on the osInfo it loads.
 */
#include "common/cmd/corehost/internal/app/manager.h"

#include <sched.h>

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/app/log.h"
#include "common/cmd/corehost/internal/containerddefaults/containerddefaults.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::app {
namespace {

// A change to one of these makes applySettingsChanges update the command line configuration before
// anything else.
const std::vector<std::string> kCmdlineFields = {"NorvakBinInstallPath", "EnableDefaultNorvakSocket",
                                                 "RequireCorvane"};
// Each name here must also be in restartFields, because the data move runs only inside the restart
// branch of applySettingsChanges.
const std::vector<std::string> kDataDiskFields = {"DataFolder", "DiskSizeMiB", "CustomWslDistroDir"};
// Usage events never carry these values.
const std::vector<std::string> kRedactedFields = {"ActiveOrganizationName", "DataFolder",
                                                  "TunnelryCIDR",           "OverrideProxyHTTP",
                                                  "OverrideProxyHTTPS",     "OverrideProxyExclude",
                                                  "FilesharingDirectories"};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The logical processors this process may run on.
int64_t logicalCpus() {
  // Counts the processors in the affinity mask, so a process pinned to 2 of 8 gets 2. If the mask
  // can't be read the answer is 1, which keeps the Cpus maximum at no less than its minimum.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return 1;
}

// Runs fn when the scope ends.
struct Deferred {
  // Locals are destroyed in reverse order, so an instance must be declared after whatever its
  // function captures by reference. The check matters because calling an empty std::function
  // throws, and a throw from a destructor ends the program.
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

}  // namespace

const std::vector<std::string>& restartFields() {
  // Names are compared with the keys of the settings diff, so they must match the record's
  // spelling exactly. FilesharingDirectories is left out because it needs a restart only without
  // the WSL engine, and the Kubernetes switches because they are applied to a running engine.
  static const std::vector<std::string> fields = {
      "Cpus", "MemoryMiB", "DiskSizeMiB", "DataFolder", "SwapMiB", "CustomWslDistroDir", "TunnelryCIDR",
      "SocksProxyPort", "KernelForUDP", "HostNetworkingEnabled", "IPv6Only", "IPv4Only", "UseTunnelry",
      "TunnelryMaxConnections", "TunnelryMTU", "TunnelryTransparentProxy", "OverrideWindowsNorvakdPort",
      "TunnelryMaxPortIdleTime", "UseGrpcfuse", "UseLibkrun", "UseVirtualizationFramework",
      "UseVirtualizationFrameworkVirtioFS", "UseVirtualizationFrameworkRosetta", "RunWinServiceInWslMode",
      "UseWindowsContainers", "ContainerIsolation", "SealcellNorvakSocketImgList",
      "SealcellNorvakSocketAllowDerivedImages", "SealcellNorvakSocketCmdListType", "SealcellNorvakSocketCmdList",
      "SbomIndexing", "UseBackgroundIndexing", "WslEngineEnabled", "WslEnableGrpcfuse", "IntegratedWslDistros",
      "EnableIntegrationWithDefaultWslDistro", "LinuxNorvakdConfiguration", "WindowsNorvakdConfiguration",
      "UseContainerdSnapshotter"};
  return fields;
}

std::string settingsChange::String() const {
  base::json::Any doc = base::json::Any::object();
  doc["ChangeDataDisk"] = ChangeDataDisk;
  doc["RestartVM"] = RestartVM;
  doc["RestartVMReason"] = RestartVMReason;
  doc["SwitchLinuxEngine"] = SwitchLinuxEngine;
  // An unset choice is written as null, which keeps it apart from false; an empty list of changed
  // fields becomes null too.
  doc["WindowsContainers"] = WindowsContainers ? base::json::Any(*WindowsContainers) : base::json::Any();
  doc["changed"] = anything;
  doc["changedFields"] = changedFields.empty() ? base::json::Any() : base::json::Any(changedFields);
  base::json::Any diff = base::json::Any::object();
  for (const auto& [k, v] : settingsDiff) diff[k] = v;
  doc["settingsDiff"] = std::move(diff);
  base::Result<std::string> text = base::json::MarshalIndent(doc, "", "  ");
  // The text is meant for tracing, so a marshalling error is returned as the text itself and not
  // raised.
  return text.ok() ? *text : text.error().Message();
}

base::Result<ModulesSettings> settingsAccessor::GetSettings(const base::Context&) const {
  Settings s = view->Get();
  // Only the value of the lockable field is passed on; its lock is dropped.
  return ModulesSettings{s.DisableModulesUpdate.Value, s.IntegratedWslDistros, false};
}

base::Error Validate(const Settings& s, SystemProxy& proxy) {
  // Locked settings are checked like the others, since only their values are handed over.
  return proxy.ValidateNetwork(s.NetworkType, s.TunnelryCIDR.Value, s.OverrideProxyHTTP.Value,
                               s.OverrideProxyHTTPS.Value);
}

void trackSettingsChanged(Tracker& tracker, const SettingsDiff& diff) {
  UsageEvent event{"LegacyEvent", "actionSettingsChanged", {}};
  for (const auto& [field, value] : diff) {
    std::string name = field;
    // Property names start in lower case, so "Cpus" is sent as "cpus". The cast to unsigned char
    // is needed because tolower is undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    // The lookup uses the original spelling, as the list does; the lowered name would not match. A
    // redacted field keeps its property, so the event still tells that it changed.
    event.Properties[name] = contains(kRedactedFields, field) ? base::json::Any("<REDACTED>") : value;
  }
  tracker.TrackEvent(event);
}

Manager::Manager(std::shared_ptr<component::Factory> f, Collaborators collaborators)
    : factory(std::move(f)), c(std::move(collaborators)) {
  // The default getter is owned elsewhere, so the deleter does nothing; a normal one would try to
  // free an object that wasn't allocated for this pointer.
  if (!c.systemInfo) c.systemInfo = std::shared_ptr<system::InfoGetter>(&system::DefaultInfoGetter(), [](auto*) {});
  settings = component::NewSettings<Settings>(factory);
  settingsUpdater = component::NewSettingsUpdater<Settings>("appmanager", factory);

  // Works on a copy of the caller's hooks. The three record hooks set next replace whatever the
  // caller gave, while the later ones are filled only if left empty. The hooks capture shared
  // pointers and not this, so they keep what they use alive by themselves.
  ResetHooks hooks = c.reset;
  hooks.getSettings = [view = settings] { return view->Get(); };
  hooks.getDefaults = [view = settings] { return view->GetDefaults(); };
  hooks.replaceSettings = [updater = settingsUpdater](const Settings& s) {
    updater->Update([&](Settings* record) { *record = s; });
    return base::Error();
  };
  // Without an engine collaborator the hook stays empty.
  if (!hooks.stopEngine && c.engines) {
    hooks.stopEngine = [engines = c.engines](const base::Context& ctx) { return engines->Stop(ctx); };
  }
  if (!hooks.getContainerdDefaults) {
    hooks.getContainerdDefaults = [](const Settings& defaults, const Settings& previous, std::string_view installKind,
                                     bool enableByDefault, bool enableAfterReset) {
      auto imageStore = [](const Settings& s) {
        return containerddefaults::Settings{s.UseContainerdSnapshotter, s.DefaultSnapshotter,
                                            s.LastContainerdSnapshotterEnable};
      };
      containerddefaults::Settings fromDefaults = imageStore(defaults);
      // The schema has no default stamp; once the stamp was ever stored, the defaults carry the
      // zero a later key starts with, which would read as "switched on in 1970" and stop the rule.
      if (fromDefaults.LastContainerdSnapshotterEnable == 0) fromDefaults.LastContainerdSnapshotterEnable.reset();
      auto [use, enabledAt] = containerddefaults::GetContainerdDefaults(fromDefaults, imageStore(previous), installKind,
                                                                        enableByDefault, enableAfterReset);
      return ContainerdChoice{use, enabledAt};
    };
  }
  if (!hooks.resetKubernetesHostState && c.kubernetesManager) {
    hooks.resetKubernetesHostState = [k8s = c.kubernetesManager] { return k8s->ResetHostState(); };
  }
  resetter = std::make_unique<Resetter>(c.resetPaths ? *c.resetPaths : DefaultResetPaths(), std::move(hooks));
  // Captures this, unlike the hooks above, so it must not be called once the Manager is gone. The
  // Windows proxy is started only after the configuration was applied without error.
  proxyRestartFunc = [this](bool windowsPortChanged) -> base::Error {
    if (base::Error err = c.systemProxy->UpdateAndApplyProxyConfiguration()) {
      Log().Errorf("updating proxy configuration: %v", err);
      return Errs().Wrap(err, "updating proxy configuration");
    }
    if (windowsPortChanged) {
      if (base::Error err = c.systemProxy->StartWindowsNorvakdProxy()) {
        return Errs().Wrap(err, "starting Windows norvakd proxy");
      }
    }
    return {};
  };
}

void Manager::moveDataFolder(const base::Context& ctx, Settings& proposed, const Settings& current) {
  // The caller's own reporter wins; otherwise errors go to the errorReporter, if there is one. The
  // proposed record is handed on as writable and is stored afterwards by applySettingsChanges, so
  // what the move leaves in it is what gets saved.
  DataMoveHooks hooks = c.dataMove;
  if (!hooks.reportErrorToUser && c.errorReporter) {
    hooks.reportErrorToUser = [reporter = c.errorReporter](const base::Context& ctx, const base::Error& err) {
      return reporter->ReportErrorToUser(ctx, err);
    };
  }
  makeDataLocationChange(ctx, hooks, proposed, current);
}

std::shared_ptr<Manager> New(std::shared_ptr<component::Factory> factory, Collaborators collaborators) {
  return std::make_shared<Manager>(std::move(factory), std::move(collaborators));
}

base::Error Manager::Initialize() {
  // Both lookups run even if the first fails, and their errors are joined. A failed lookup leaves
  // its member as it was.
  base::Error infoErr;
  if (base::Result<system::OsInfo> os = c.systemInfo->GetSystemInfo(); os.ok()) {
    osInfo = *os;
  } else {
    infoErr = Errs().Wrap(os.error(), "getting system info");
  }
  base::Error dirErr;
  if (base::Result<std::string> dir = paths::VMDir(); dir.ok()) {
    vmDir = *dir;
  } else {
    dirErr = Errs().Wrap(dir.error(), "getting VM directory");
  }
  return Errs().Join({infoErr, dirErr});
}

base::Error Manager::Cleanup() {
  std::vector<base::Error> errs;
  for (const std::string& path : filesToRemoveOnUninstall) {
    // With an error_code, remove_all reports file system errors through ec instead of throwing. A
    // path that doesn't exist counts as success, and a failure on one path doesn't keep the others
    // from being removed.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) errs.push_back(Errs().Errorf("removing %s: %s", path, ec.message()));
  }
  return Errs().Join(errs);
}

GroupedSettings Manager::ConvertToGroupedSettings(const Settings& s) {
  // The processor count and memory are read on each call, while the Windows Home flag comes from
  // the osInfo that Initialize stored.
  return convertToGroupedSettings(
      s, HostFacts{logicalCpus(), static_cast<int64_t>(c.systemInfo->MemoryInfo().Total), osInfo.IsWindowsHome});
}

std::pair<Settings, GroupedSettings> Manager::getSettings(const base::Context&) {
  Settings s = settings->Get();
  // Sorts a local copy, not the store. The record and the form are both made from it, so they list
  // the folders in the same order and the order in the store doesn't count as a change.
  std::sort(s.FilesharingDirectories.Value.begin(), s.FilesharingDirectories.Value.end());
  GroupedSettings g = ConvertToGroupedSettings(s);
  return {std::move(s), std::move(g)};
}

GroupedSettings Manager::GetGroupedSettings(const base::Context& ctx) { return getSettings(ctx).second; }

base::Partial<ApplySettingsResult> Manager::UpdateSettings(const base::Context& parent,
                                                                    const ChangeRequest& request) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "app.UpdateSettings");
  // Declared before the log line below, so the span ends last, on every way out.
  Deferred end_span{[&span] { span.End(); }};
  Log().Info("applying settings");
  Deferred done{[] { Log().Info("settings applied"); }};

  base::Result<settingsChange> proposed = proposeSettingsChange(ctx, request);
  if (!proposed.ok()) return {ApplySettingsResult{}, proposed.error()};
  settingsChange& change = *proposed;
  Log().Infof("settings changes detected: %s",
              obfuscate::JsonString(static_cast<const settingsChangeFlags&>(change)));

  ApplySettingsResult result;
  // Assigns only the base part of the result; the restart members of the derived type are set
  // separately and survive the second assignment further down.
  static_cast<GroupedSettings&>(result) = getSettings(ctx).second;
  result.RestartVM = change.RestartVM;
  result.RestartVMReason = change.RestartVMReason;
  // Without a change nothing is stopped, stored or tracked, and the current settings are returned.
  if (!change.anything) return {std::move(result), {}};

  base::Error err = applySettingsChanges(ctx, change);
  // The caller sees what was stored, even after a failure.
  static_cast<GroupedSettings&>(result) = getSettings(ctx).second;
  return {std::move(result), err};
}

base::Result<settingsChange> Manager::proposeSettingsChange(const base::Context& parent,
                                                           const ChangeRequest& request) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "app.proposeSettingsChange");
  Log().Info("check settings for changes");
  settingsChange change;
  // The record is logged and put on the span before it is handed back.
  base::Error failed = [&]() -> base::Error {
    auto [current, grouped] = getSettings(ctx);
    // Both records start out equal, so an empty or failed request leaves a change that proposes
    // nothing new.
    change.currentSettings = current;
    change.newSettings = current;
    if (request.empty()) return {};

    base::Result<MergedSettings> merged = mergeSettings(
        request, current, grouped,
        [this](const std::string& address) { return c.systemProxy->ObfuscateProxyCredentials(address); });
    if (!merged.ok()) return merged.error();
    // Validation looks at the merged record, not at the request, so a new value is checked
    // together with the stored ones it has to fit.
    if (base::Error err = Validate(merged->proposed, *c.systemProxy)) {
      return base::Error(Errs().Wrap(err, "validating settings"));
    }

    change.newSettings = std::move(merged->proposed);
    const Settings& proposedSettings = change.newSettings;
    change.settingsDiff = settingsDiff<Settings>(current, proposedSettings);
    // The record comparison doesn't bring in this choice from the form, so it is added by hand to
    // count as a change.
    if (merged->configureShellCompletion != grouped.Install.ConfigureShellCompletion) {
      change.settingsDiff["ConfigureShellCompletion"] = merged->configureShellCompletion;
    }

    const SettingsDiff& diff = change.settingsDiff;
    change.anything = !diff.empty();
    change.WindowsContainers = proposedSettings.UseWindowsContainers;
    // Compares only the values, so a different lock alone is not an engine switch.
    change.SwitchLinuxEngine = current.WslEngineEnabled.Value != proposedSettings.WslEngineEnabled.Value;
    change.ToggleKubernetes = diff.contains("KubernetesEnabled");
    change.SwitchKubernetesMode = diff.contains("KubernetesMode");
    change.ChangeKubernetesNodesCount = diff.contains("KubernetesNodesCount");
    change.ChangeKubernetesNodesVersion = diff.contains("KubernetesNodesVersion");
    change.ModifyKubernetesDashboardInstallation = diff.contains("KubernetesDashboardEnabled");
    change.ConfigureShellCompletion = merged->configureShellCompletion;

    std::vector<std::string> restarts;
    // One field can set several flags: DiskSizeMiB marks a data disk change and also goes into
    // restarts, while RequireCorvane only asks for the command line update.
    for (const auto& [field, _] : diff) {
      change.changedFields.push_back(field);
      if (contains(kCmdlineFields, field)) change.ReconfigureCmdline = true;
      if (contains(kDataDiskFields, field)) change.ChangeDataDisk = true;
      if (contains(restartFields(), field)) restarts.push_back(field);
    }
    if (!restarts.empty()) {
      change.RestartVM = true;
      // The names are joined first and then quoted as one string, so Cpus and SwapMiB appear
      // inside a single pair of quotes.
      change.RestartVMReason =
          base::Sprintf("changed settings(%q) require restart", base::Join(restarts, ", "));
    } else if (diff.contains("FilesharingDirectories") && !proposedSettings.WslEngineEnabled.Value) {
      change.RestartVM = true;
      change.RestartVMReason = "FilesharingDirectories changed";
    }
    return {};
  }();
  Log().Infof("settings checked for changes, found changes: %v, restart needed: %v", change.anything,
              change.RestartVM);
  if (span.IsRecording()) span.SetAttributes({telemetry::KeyValue("changes", change.String())});
  span.End();
  if (failed) return failed;
  return change;
}

base::Error Manager::applySettingsChanges(const base::Context& parent, settingsChange& change) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "app.applySettingsChanges");
  Log().Info("applying settings changes");
  Deferred done{[&span] {
    Log().Info("settings changes applied");
    span.End();
  }};
  Settings& proposed = change.newSettings;
  const Settings& current = change.currentSettings;

  base::Error installErr;
  if (change.ReconfigureCmdline) {
    Log().Info("reconfiguring commandline");
    CmdlineConfig config{proposed.NorvakBinInstallPath, proposed.EnableDefaultNorvakSocket,
                         proposed.EnableIntegrityCheck, proposed.RequireCorvane, false, false};
    if (base::Error err = c.cmdline->UpdateCmdlineConfiguration(config, false, change.ConfigureShellCompletion)) {
      installErr = Errs().Wrap(err, "applying install settings");
      // The update failed, so the old values go back into the proposed record; otherwise the full
      // store below would save settings that were not applied.
      proposed.NorvakBinInstallPath = current.NorvakBinInstallPath;
      proposed.EnableDefaultNorvakSocket = current.EnableDefaultNorvakSocket;
      proposed.EnableIntegrityCheck = current.EnableIntegrityCheck;
      proposed.RequireCorvane = current.RequireCorvane;
    } else {
      Log().Info("saving install settings");
      // Saved right away because stopping Kubernetes or the engine below can end the call before
      // the full store, and the record should still match the command line just configured.
      settingsUpdater->Update([&](Settings* s) {
        s->NorvakBinInstallPath = proposed.NorvakBinInstallPath;
        s->EnableDefaultNorvakSocket = proposed.EnableDefaultNorvakSocket;
        s->EnableIntegrityCheck = proposed.EnableIntegrityCheck;
        s->RequireCorvane = proposed.RequireCorvane;
      });
    }
  }

  // Windows containers take precedence over the WSL setting. The name is used in messages and,
  // further down, to skip the Linux steps.
  std::string engine = proposed.UseWindowsContainers      ? "windows"
                       : proposed.WslEngineEnabled.Value ? "wsl"
                                                         : "hyper-v";
  // Must be read before the stop below, as afterwards it would no longer tell whether the engine
  // had been running. Any state other than "stopped" counts as running.
  const bool wasStopped = c.engines->State() == "stopped";
  // A switch of engine implies RestartVM, since WslEngineEnabled is among the restart fields, so
  // both uses of this flag inside restart branches are reached.
  const bool resetKubernetes = change.SwitchLinuxEngine && current.KubernetesEnabled.Value;

  if (change.RestartVM) {
    if (!wasStopped) {
      // Kubernetes is stopped first, while the engine is still up.
      if (resetKubernetes) {
        if (base::Error err = c.kubernetesManager->Stop(ctx, true)) {
          Log().Warnf("There was an error while stopping the kubernetes when switching to %s", engine);
          return Errs().Wrapf(err, "stopping kubernetes after switching to %s", engine);
        }
      }
      if (base::Error err = c.engines->Stop(ctx)) {
        return Errs().Join({installErr, Errs().Wrap(err, "stopping engine")});
      }
    }
    // Comes after the stop, so the engine isn't using the data, and before the store, so the
    // stored record reflects the outcome of the move. It also runs when the engine was already
    // stopped.
    if (change.ChangeDataDisk) moveDataFolder(ctx, proposed, current);
  }

  Log().Info("updating settings store");
  if (base::Error err = settingsUpdater->Store([&](Settings* s) { *s = proposed; })) {
    // Nothing changed: an engine stopped for the change runs again as it was.
    base::Error restarted;
    if (change.RestartVM && !wasStopped) restarted = c.engines->Start(ctx);
    return Errs().Join({installErr, Errs().Wrap(err, "storing settings"), restarted});
  }
  // Sent only once the record is stored, so a failed store produces no usage event.
  trackSettingsChanged(*c.tracker, change.settingsDiff);

  Log().Info("restarting system proxy");
  // The proxy is updated on each applied change, and before the engine starts again; the Windows
  // proxy is started too only if its port changed.
  if (base::Error err = proxyRestartFunc(change.settingsDiff.contains("OverrideWindowsNorvakdPort"))) return err;

  if (change.RestartVM) {
    if (resetKubernetes) {
      Log().Info("resetting host state for wsl/linux engine");
      if (base::Error err = c.kubernetesManager->ResetHostState()) {
        Log().Warnf("There was an error while resetting the kubernetes host state when switching to %s", engine);
        return Errs().Wrap(err, "reseting host state for kubernetes");
      }
    }
    // An engine that was stopped on entry stays stopped; the new settings are just stored. The
    // idle monitor is told only after a successful start.
    if (!wasStopped) {
      if (base::Error err = c.engines->Start(ctx)) return Errs().Wrap(err, "starting engine");
      c.idleMonitor->PushRunningEvent();
    }
  }

  // A switch is counted as a switch alone, even though it also restarted the engine.
  if (change.SwitchLinuxEngine) {
    c.tracker->TrackEvent(UsageEvent{proposed.WslEngineEnabled.Value ? "ActionSwitchToWSL2" : "ActionSwitchToHyperV", "", {}});
  } else if (change.RestartVM) {
    Log().Infof("%s settings update requires VM restart", change.RestartVMReason);
    c.tracker->TrackEvent(UsageEvent{"ActionRestart", "", {}});
  }

  // From here on the steps are for a Linux engine that was running on entry.
  if (wasStopped || engine == "windows") return {};

  c.idleMonitor->BeforeUpdateWasm();
  // Tied to the scope so that AfterUpdateWasm follows on every return below, including errors. On
  // the longest path that is after the Kubernetes steps.
  Deferred afterWasm{[this] { c.idleMonitor->AfterUpdateWasm(); }};
  // Runs for each change that gets this far, not only when the switch was changed. A failed
  // install ends the call, while a failed uninstall is logged and the rest goes on.
  if (proposed.EnableWasmShims) {
    if (base::Error err = c.wasmManager->Install(ctx)) return Errs().Wrap(err, "installing wasm shims");
  } else if (base::Error err = c.wasmManager->Uninstall(ctx)) {
    Log().Errorf("%v", base::Error(Errs().Wrap(err, "uninstalling wasm shims")));
  }
  // What follows adjusts Kubernetes on an engine that kept running, so a restart makes it
  // unnecessary here.
  if (change.RestartVM) return {};

  KubernetesManager& k8s = *c.kubernetesManager;
  if (change.ModifyKubernetesDashboardInstallation) {
    if (base::Error err = k8s.ModifyKubernetesDashboardInstallation(ctx)) {
      return Errs().Wrap(err, "modifying Kubernetes Dashboard installation");
    }
  }
  // Turning Kubernetes on doesn't end the call: if the mode or the nodes changed in the same
  // request, the step for that follows the start.
  if (change.ToggleKubernetes) {
    if (proposed.KubernetesEnabled.Value) {
      if (base::Error err = k8s.Start(ctx)) return Errs().Wrap(err, "starting kubernetes");
    } else if (base::Error err = k8s.Stop(ctx, true)) {
      return Errs().Wrap(err, "stopping kubernetes");
    }
  }
  if (!proposed.KubernetesEnabled.Value) return {};
  // A mode change takes precedence: if the node count changed as well, only SwitchMode is called
  // and not Reset.
  if (change.SwitchKubernetesMode) return Errs().Wrap(k8s.SwitchMode(ctx), "switching kubernetes mode");
  if (change.ChangeKubernetesNodesCount || change.ChangeKubernetesNodesVersion) {
    return Errs().Wrap(k8s.Reset(ctx), "resetting kubernetes");
  }
  return {};
}

}  // namespace norvak::corehost::app
