/*
 * Decides what happens after an engine has failed: start again, carry on, quit or give the failure
 * back. recover asks recoverAction for an action, which first lets autoRecover try a WSL update
 * and only then asks the user. Settings travel by value: a remedy edits the copy that the restart
 * uses and, through the updater if there is one, makes the same change in the stored record.
 */
#include <filesystem>

#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::engines {
namespace {
const errordef::Helper errs = errordef::NewHelper("engines", {});
logger::ComponentLogger log() { return logger::Component("engines"); }
}  // namespace

base::Error Engines::recover(const base::Context& ctx, const base::Error& err, const Settings& settings) {
  log().Warnf("attempting recovery from engine failure: %v", err);
  if (c_.rootless) {
    // The rootless component's quit error is a wish to quit, not a failure, so it ends the manager
    // before any recovery or dialog is tried.
    if (base::Error quit = c_.rootless->QuitError(); quit && base::Is(err, quit)) {
      quit_ = true;
      cancelManager();
      return managerContext().Err();
    }
  }
  ActionOutcome out = recoverAction(ctx, err, settings);
  if (out.err) {
    log().Warnf("recovering from error failed: %v", out.err);
    // The caller gets the engine's own failure; the reason why the recovery failed is only logged.
    return err;
  }
  log().Infof("selected recovery action: %s", out.action);
  // Starts with the settings the remedy returned, which may differ from those that failed.
  if (out.action == kActionRestart) return doStart(ctx, out.settings);
  if (out.action == kActionContinue) return {};
  if (out.action == kActionQuit) {
    quit_ = true;
    cancelManager();
    return managerContext().Err();
  }
  return err;
}

// A non-empty err in the outcome means that no remedy was applied in full, and recover then
// ignores the action.
Engines::ActionOutcome Engines::recoverAction(const base::Context& ctx, const base::Error& err, Settings settings) {
  base::Result<Settings> autoSettings = autoRecover(ctx, err, settings);
  if (autoSettings) return {kActionRestart, std::move(*autoSettings), {}};
  const base::Error& autoErr = autoSettings.error();
  log().Errorf("attempting to recover from error: %v", autoErr);
  if (!c_.errorReporter) return {"", settings, err};
  // Shows autoErr rather than err: after a failed WSL update it carries the advice to update by
  // hand.
  base::Result<std::string> chosen = c_.errorReporter->ReportErrorToUser(ctx, autoErr);
  if (!chosen) {
    log().Warnf("unable to notify user: %v", chosen.error());
    return {"", settings, err};
  }
  const std::string& action = *chosen;
  log().Infof("user selected recovery action: %s", action);
  if (action == kActionQuit || action == kActionRestart || action == kActionContinue || action == kActionRetry) {
    return {action, settings, {}};
  }
  if (action == kActionDisableRosetta) {
    settings.UseVirtualizationFrameworkRosetta = false;
    if (c_.updater) c_.updater->Update([](Settings* s) { s->UseVirtualizationFrameworkRosetta = false; });
    return {kActionRestart, settings, {}};
  }
  if (action == kActionRecoverWSLDistro) {
    log().Infof("recovery: unregistering distro %s", c_.systemDistro);
    if (c_.unregisterDistro) {
      if (base::Error uerr = c_.unregisterDistro(ctx, c_.systemDistro)) {
        // Only logged: the restart is tried even if the distro could not be unregistered.
        log().Warnf("unregistering distro %s: %v", c_.systemDistro, uerr);
      }
    }
    return {kActionRestart, settings, {}};
  }
  if (action == kActionRemoveFromConfiguration) {
    std::vector<std::string> kept;
    for (const auto& dir : settings.FilesharingDirectories) {
      std::error_code ec;
      // With an error code this answers false instead of throwing, so missing paths, plain files
      // and paths that cannot be examined are all dropped.
      if (std::filesystem::is_directory(dir, ec)) kept.push_back(dir);
    }
    settings.FilesharingDirectories = kept;
    if (c_.updater) c_.updater->Update([kept](Settings* s) { s->FilesharingDirectories = kept; });
    return {kActionRestart, settings, {}};
  }
  if (action == kActionCreateMissingDirectories) {
    for (const auto& dir : settings.FilesharingDirectories) {
      std::error_code ec;
      (void)std::filesystem::status(dir, ec);
      // A path that exists, of whatever kind, leaves ec clear and is not touched.
      if (!ec) continue;
      std::filesystem::create_directories(dir, ec);
      if (!ec) {
        // Sets the mode explicitly, because the one given at creation depends on the umask. Only
        // the last directory of the path is changed, not parents created along with it.
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
      }
      // Reached by a failed creation or a failed mode change; directories made earlier in the loop
      // stay.
      if (ec) {
        return {"", settings,
                errs.Wrap(base::PathErrno("mkdir", dir, ec.value()), "creating missing filesharing directories")};
      }
    }
    return {kActionRestart, settings, {}};
  }
  return {action, settings, err};
}

// Handles only errors whose recovery is WslUpdateRequired; others come back unchanged as the
// result's error, which sends them to the dialog.
base::Result<Settings> Engines::autoRecover(const base::Context& ctx, const base::Error& err, Settings settings) {
  errordef::DesktopError found = errordef::FindRecovery(err);
  if (!found || found->Recovery() != recovery::WslUpdateRequired) return err;
  // Stored before the update begins and cleared only after it succeeds, so a failed update leaves
  // the flag set, along with ShowInstallScreen.
  if (c_.updater) c_.updater->Update([](Settings* s) { s->WslUpdateRequired = true; });
  base::Error uerr = c_.deps ? c_.deps->StartWSLUpdate(ctx, settings.WslInstallMode) : base::Error{};
  if (uerr) {
    if (c_.updater) c_.updater->Update([](Settings* s) { s->ShowInstallScreen = true; });
    // Wraps the update's error, not the original one, so the recovery found is the manual update.
    return errs.WithRecovery(errs.Wrap(uerr, "wsl update failed"), recovery::WSLManualUpdateRequired);
  }
  if (c_.updater) c_.updater->Update([](Settings* s) { s->WslUpdateRequired = false; });
  settings.WslUpdateRequired = false;
  return settings;
}

}  // namespace norvak::corehost::engines
