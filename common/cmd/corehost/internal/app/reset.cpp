/*
 * Returns the application to its factory state while chosen files and settings survive, and
 * removes the product's leftovers on uninstall. Reset and ResetWithRestart lead to the same
 * private reset, the latter from within an engine restart. That run moves the kept files aside,
 * lists what else is in norvakHome, cleans up the engine, deletes, puts the kept files back and
 * then writes fresh settings. The backup has to come before the listing, because the folders
 * holding the moved files must be spared. Failed steps are gathered and joined, so the later ones
 * still run.
 */
#include "common/cmd/corehost/internal/app/reset.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/log.h"
#include "common/cmd/corehost/internal/app/pathutil.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/recovery.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::app {
namespace {

// Folders of norvakHome that the sweep of a reset leaves in place.
constexpr std::string_view kKeptFolders[] = {"kilnview", "syncwright", "cadenza", "cloud", "contexts"};

const errordef::RecoveryPtr& appFactoryReset() {
  static const errordef::RecoveryPtr r = std::make_shared<const recovery::Recovery>(
      "AppFactoryReset", "Norvak Desktop factory reset",
      "An unexpected issue occurred while resetting Norvak Desktop to factory default. Retry or continue to startup.",
      std::vector<recovery::Action>{"Continue", "Retry"});
  return r;
}

base::Error withResetRecovery(const base::Error& err) {
  // Success has to stay an empty error, or callers would see a failure carrying a recovery.
  if (!err) return {};
  return Errs().WithRecovery(err, appFactoryReset());
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  p.append("/").append(name);
  return p;
}

}  // namespace

// The target is expected to hold the defaults already; a field not copied here, such as MemoryMiB,
// therefore falls back to its default.
void copySurvivingFields(const Settings& from, Settings& to) {
  to.UseWindowsContainers = from.UseWindowsContainers;
  to.NoWindowsContainers = from.NoWindowsContainers;
  to.WslEngineEnabled = from.WslEngineEnabled;
  to.RunWinServiceInWslMode = from.RunWinServiceInWslMode;
  to.ShowInstallScreen = from.ShowInstallScreen;
  to.NorvakBinInstallPath = from.NorvakBinInstallPath;
  to.EnableDefaultNorvakSocket = from.EnableDefaultNorvakSocket;
  to.RequireCorvane = from.RequireCorvane;
  to.EnableSegmentDebug = from.EnableSegmentDebug;
}

ResetPaths MakeResetPaths(const std::string& norvakHome, const std::string& roamingDir, std::string journalPath) {
  ResetPaths p;
  p.norvakHome = norvakHome;
  p.roamingDir = roamingDir;
  p.journalPath = std::move(journalPath);
  // Without a roaming folder its items are left out rather than taken relative to the
  // current folder.
  auto roaming = [&](std::string_view name) {
    if (!roamingDir.empty()) p.filesToBackupOnReset.push_back(join(roamingDir, name));
  };
  p.filesToBackupOnReset.push_back(join(norvakHome, "daemon.json"));
  roaming("settings-store.json");
  roaming(".trackid");
  p.filesToBackupOnReset.push_back(join(norvakHome, "config.json"));
  p.filesToBackupOnReset.push_back(join(norvakHome, "contexts"));
  p.filesToBackupOnReset.push_back(join(norvakHome, "features.json"));
  roaming("flags.json");
  p.filesToBackupOnReset.push_back(join(norvakHome, "windows-daemon.json"));
  p.filesToRemoveOnReset.push_back(roamingDir.empty() ? std::string() : join(roamingDir, "extensions"));
  return p;
}

ResetPaths DefaultResetPaths() {
  auto user = paths::UserPaths();
  return MakeResetPaths(paths::Home(".norvak"), user.GroupDir(), user.LocalDir("reset-journal.json"));
}

base::Result<std::vector<std::string>> allFiles(const std::string& folder, const std::vector<std::string>& keep) {
  auto names = readDirNames(folder);
  if (!names.ok()) return Errs().Wrapf(names.error(), "reading %s directory", folder);
  std::vector<std::string> listed;
  for (const auto& n : *names) {
    std::string entry = join(folder, n);
    // Asks whether the kept path lies in the entry, not the other way round: to keep c/deep/kept
    // the whole of c is spared, since only direct entries of folder are listed.
    bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return isSubPath(k, entry); });
    if (!kept) listed.push_back(entry);
  }
  return listed;
}

Resetter::Resetter(ResetPaths paths, ResetHooks hooks) : paths_(std::move(paths)), hooks_(std::move(hooks)) {}

bool Resetter::isEnabled(const base::Context& ctx, std::string_view feature) const {
  // An absent hook counts as the feature being off.
  return hooks_.isEnabled && hooks_.isEnabled(ctx, feature);
}

base::Result<std::vector<std::string>> Resetter::getAdditionalFilesToReset(
    const std::vector<std::string>& backupFolders) const {
  std::vector<std::string> keep;
  for (auto name : kKeptFolders) keep.push_back(join(paths_.norvakHome, name));
  // Needs the folders backupData reported; without them the sweep would delete the files waiting
  // to be restored.
  keep.insert(keep.end(), backupFolders.begin(), backupFolders.end());
  return allFiles(paths_.norvakHome, keep);
}

base::Error Resetter::Reset(const base::Context& parent) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "app.Reset");
  base::Error err = telemetry::Error(span, withResetRecovery(reset(ctx)));
  span.End();
  return err;
}

base::Error Resetter::ResetWithRestart(const base::Context& parent) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "app.ResetWithRestart");
  // Ends the span on each way out, the early return included.
  struct endSpan {
    telemetry::Span& s;
    ~endSpan() { s.End(); }
  } end_span{span};
  if (hooks_.deleteAndResetFileShares) {
    if (auto err = hooks_.deleteAndResetFileShares(ctx)) Log().Warnf("resetting Syncwright file shares: %v", err);
  }
  if (!hooks_.restartWithCallback) return Errs().New("no engine API to restart the engine with");
  // The recovery is attached inside the callback, so a failure of the restart itself doesn't get
  // it here. The callback holds this, so the Resetter must outlive the restart.
  return hooks_.restartWithCallback(ctx, [this](const base::Context& c) { return withResetRecovery(reset(c)); });
}

base::Error Resetter::Uninstall(const base::Context& parent, const std::string& dataFolder) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "app.Uninstall");
  struct endSpan {
    telemetry::Span& s;
    ~endSpan() { s.End(); }
  } end_span{span};
  if (hooks_.stopEngine) {
    Log().Info("stopping VM before uninstalling application");
    // A failed stop ends the uninstall before any file is deleted.
    if (auto err = hooks_.stopEngine(ctx)) return Errs().Wrap(err, "stopping VM");
  }
  Log().Info("uninstalling application");
  // A copy, so that adding the disk leaves paths_ unchanged for a later call.
  std::vector<std::string> removal = paths_.filesToRemoveOnReset;
  // The data folder is the user's choice and may hold anything: only the disk the product
  // made in it goes.
  if (!dataFolder.empty()) {
    std::string disk = join(dataFolder, "Norvak.raw");
    struct stat st;
    // lstat looks at the name itself, so a link whose target is gone still counts as present; a
    // missing disk is not listed.
    if (::lstat(disk.c_str(), &st) == 0) removal.push_back(disk);
  }
  return removeFiles(ctx, removal, paths_.retryWait);
}

base::Error Resetter::reset(const base::Context& ctx) {
  Log().Info("resetting the application");
  struct Complete {
    ~Complete() { Log().Info("application reset complete"); }
  } complete;
  // Steps given rctx share one limit of 300 seconds for the whole run, not one each.
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(300));
  base::ScopedCancel cancelAtEnd(cancel);

  std::vector<base::Error> errors;
  // Read before anything changes: both the engine mode and the surviving fields come from this
  // copy.
  Settings current = hooks_.getSettings();

  if (isEnabled(rctx, "DesktopModules") && hooks_.resetModules) {
    errors.push_back(hooks_.resetModules(rctx, "DesktopReset"));
  }

  // What is moved aside stays beside its place and is recorded until it is back, so that a
  // reset cut short by the end of the process is completed at the next start.
  BackupJournal journal(paths_.journalPath);
  std::vector<std::string> backupFolders;
  BackupResult backup = backupData(rctx, paths_.filesToBackupOnReset, journal, &backupFolders, paths_.retryWait);
  errors.push_back(backup.err);

  std::vector<std::string> removal = paths_.filesToRemoveOnReset;
  // If the folder can't be read, the error is kept and only the fixed removal list is deleted.
  auto swept = getAdditionalFilesToReset(backupFolders);
  if (swept.ok()) {
    removal.insert(removal.end(), swept->begin(), swept->end());
  } else {
    errors.push_back(swept.error());
  }

  bool enableByDefault = isEnabled(rctx, "ContainerdEnableByDefault");
  bool enableAfterReset = isEnabled(rctx, "ContainerdEnableAfterReset");

  // Exactly one of the three is true. With UseWindowsContainers, NoWindowsContainers and WSL all
  // set, windows is false, so wsl is true and hyperv false.
  bool windows = current.UseWindowsContainers && !current.NoWindowsContainers;
  bool wsl = !windows && current.WslEngineEnabled.Value;
  bool hyperv = !windows && !wsl;
  if (hooks_.cleanupEngine) errors.push_back(hooks_.cleanupEngine(rctx, hyperv, wsl, windows));

  errors.push_back(removeFiles(rctx, removal, paths_.retryWait));
  // Runs whatever the clean-up and removal returned, so that their failure doesn't leave the kept
  // files aside.
  errors.push_back(backup.restore());

  Settings defaults = hooks_.getDefaults();
  // Three layers, each over the one before: defaults, the surviving fields, then the image-store
  // choice if its hook is set.
  Settings next = defaults;
  copySurvivingFields(current, next);
  if (hooks_.getContainerdDefaults) {
    ContainerdChoice choice =
        hooks_.getContainerdDefaults(defaults, current, "factory_settings", enableByDefault, enableAfterReset);
    next.UseContainerdSnapshotter = choice.UseContainerdSnapshotter;
    next.LastContainerdSnapshotterEnable = choice.LastContainerdSnapshotterEnable;
  }
  // Comes after the restore, which puts settings-store.json back in place.
  errors.push_back(hooks_.replaceSettings(next));

  if (hooks_.resetKubernetesHostState) errors.push_back(hooks_.resetKubernetesHostState());
  errors.push_back(resetCmdlineSetup());
  if (hooks_.resetForgewatch) errors.push_back(hooks_.resetForgewatch(rctx));
  // Takes next rather than current, so the context matches the new settings: the container mode
  // survives while analytics is the default.
  errors.push_back(resetCliContext(rctx, next));
  return Errs().Join(std::move(errors));
}

base::Error Resetter::resetCliContext(const base::Context& ctx, const Settings& settings) {
  if (!hooks_.ensureCliContext) return {};
  CliContextConfig config;
  config.CloudEnabled = isEnabled(ctx, "Cadenza") || isEnabled(ctx, "NorvakCloud");
  config.UnconditionalSwitch = true;
  config.WindowsContainers = settings.UseWindowsContainers;
  config.OtelAutoDiscovery = settings.AnalyticsEnabled.Value;
  return hooks_.ensureCliContext(ctx, config);
}

base::Error Resetter::resetCmdlineSetup() {
  if (!hooks_.setComposeV1Alias && !hooks_.setCLIHints) return {};
  std::vector<base::Error> errors;
  // The values are fixed whatever the user had: alias off, hints on. With one hook absent the
  // other is still called.
  if (hooks_.setComposeV1Alias) errors.push_back(hooks_.setComposeV1Alias(false));
  if (hooks_.setCLIHints) errors.push_back(hooks_.setCLIHints(true));
  return Errs().Join(std::move(errors));
}

}  // namespace norvak::corehost::app
