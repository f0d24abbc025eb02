/*
 * Carries out on disk what a settings change asks for, and puts a field of the proposed settings
 * back when its step fails. makeDataLocationChange compares proposed with current and hands the
 * work to the delete and move functions, which reach the privileged service, the WSL front end and
 * outside programs through DataMoveHooks. Their errors come back wrapped with the step that
 * failed; makeDataLocationChange turns them into a log line, a report to the user and a restored
 * value.
 */
#include "common/cmd/corehost/internal/app/datafolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/app/log.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/recovery/recovery.h"

namespace norvak::corehost::app {
namespace {

// The Windows front end's "target on another device" answer is EXDEV here.
bool isCrossDevice(int err) { return err == EXDEV; }

// CombinedOutput merges both streams, so a failing program's own trimmed words are wrapped into
// the error; a silent failure goes back as it is.
base::Error runProgram(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  base::Command cmd(ctx, program, std::move(args));
  auto [out, err] = cmd.CombinedOutput();
  if (err && !out.empty()) return base::Wrap(err, base::TrimSpace(out));
  return err;
}

// Not there: false; another failure to read it: the error.
base::Result<bool> fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Just ENOENT counts as absent. A parent folder that may not be searched gives EACCES, which
  // must stay an error, or a move would be taken for nothing to do.
  if (errno == ENOENT) return false;
  return Errs().Wrapf(base::PathErrno("stat", path, errno), "stat of %q", path);
}

}  // namespace

// The text says the previous value is back, yet this function does not touch the settings: each
// caller resets its field right after the call.
void displaySettingApplyError(const base::Context& ctx, const DataMoveHooks& hooks, const base::Error& err,
                              const std::string& setting) {
  auto rec = std::make_shared<const recovery::Recovery>(
      "", "Norvak Desktop - Settings not applied",
      base::Sprintf("An error occurred while applying the \"%s\" setting. The previous value has been restored.",
                    setting),
      std::vector<recovery::Action>{"Continue"});
  base::Error withRecovery = Errs().WithRecovery(err, rec);
  if (!hooks.reportErrorToUser) return;
  auto answer = hooks.reportErrorToUser(ctx, withRecovery);
  // The chosen action is not used, since Continue is the only one offered; a report that fails is
  // logged and changes nothing else.
  if (!answer.ok()) Log().Warnf("reporting error to user: %v", answer.error());
}

void makeDataLocationChange(const base::Context& ctx, const DataMoveHooks& hooks, Settings& proposed,
                            const Settings& current) {
  // Set when the destroy request succeeds, and it makes the folder move below be skipped. Going
  // from 1000 to 500 MiB with a new folder sends one destroy for the old folder and no move, and
  // proposed keeps the new folder.
  bool destroyed = false;
  // Raising the limit, say from 1000 to 2000, asks nothing of the disk here.
  if (proposed.DiskSizeMiB < current.DiskSizeMiB) {
    if (auto err = deleteVMDisk(ctx, hooks, current.DataFolder)) {
      Log().Warnf("failed to delete VM disk: %v. New setting not applied", err);
      displaySettingApplyError(ctx, hooks, err, "Virtual disk limit");
      // destroyed stays false on this path, so a folder change in the same proposal still moves
      // the disk.
      proposed.DiskSizeMiB = current.DiskSizeMiB;
    } else {
      destroyed = true;
    }
  }
  if (proposed.DataFolder != current.DataFolder && !destroyed) {
    if (auto err = moveVMDisk(ctx, hooks, current.DataFolder, proposed.DataFolder)) {
      Log().Warnf("failed to move VM disk: %v. New setting not applied", err);
      displaySettingApplyError(ctx, hooks, err, "Disk image location");
      proposed.DataFolder = current.DataFolder;
    }
  }
  if (proposed.CustomWslDistroDir != current.CustomWslDistroDir) {
    if (auto err = moveWSLData(ctx, hooks, current.CustomWslDistroDir, proposed.CustomWslDistroDir)) {
      Log().Warnf("failed to move WSL data: %v. New setting not applied", err);
      displaySettingApplyError(ctx, hooks, err, "Disk image location");
      proposed.CustomWslDistroDir = current.CustomWslDistroDir;
    }
  }
}

base::Error deleteVMDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& dataFolder) {
  // Calling an empty std::function throws std::bad_function_call, so an unset hook becomes an
  // ordinary error and the caller restores the old value.
  if (!hooks.hyperVDestroy) return Errs().New("privileged service client unavailable");
  return hooks.hyperVDestroy(ctx, dataFolder, true);
}

base::Error moveVMDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                       const std::string& newDir) {
  if (auto err = paths::MkdirAll(newDir, 0755)) return Errs().Wrap(err, "creating directory to move file");
  if (!hooks.hyperVDiskMove) return Errs().New("privileged service client unavailable");
  return hooks.hyperVDiskMove(ctx, oldDir, newDir);
}

// The system distribution is unregistered first, and a failure there returns before the data is
// touched. The two moves after it each return success when their file is not there, so a folder
// with neither file passes.
base::Error moveWSLData(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                        const std::string& newDir) {
  Log().Info("unregistering norvak-desktop");
  base::Error err = hooks.unregisterDistro ? hooks.unregisterDistro(ctx, hooks.systemDistro)
                                           : Errs().New("WSL front end unavailable");
  if (err) return Errs().Wrap(err, "failed to unregister WSL norvak-desktop distro");
  Log().Infof("moving WSL data from %q to %q", oldDir, newDir);
  if (auto err = moveWSLDistro(ctx, hooks, hooks.dataDistro, paths::Join(oldDir, "data"), paths::Join(newDir, "data"))) {
    return Errs().Wrap(err, "failed to move WSL data distro");
  }
  if (auto err = moveWSLDisk(ctx, hooks, paths::Join(oldDir, "disk"), paths::Join(newDir, "disk"))) {
    return Errs().Wrap(err, "failed to move WSL disk");
  }
  return {};
}

// Moves a distribution by export, unregister and import under the same name. The order matters:
// unregistering a WSL distribution deletes its disk, so the archive must be complete before it.
base::Error moveWSLDistro(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& distro,
                          const std::string& oldDir, const std::string& newDir) {
  std::string disk = paths::Join(oldDir, "ext4.vhdx");
  auto found = fileExists(disk);
  if (!found.ok()) return found.error();
  if (!*found) {
    Log().Infof("no data distro to move at %q", disk);
    return {};
  }
  // The archive is written into the target folder, which is why that folder is made before the
  // export runs.
  std::string archive = paths::Join(newDir, distro + ".tar");
  if (auto err = paths::MkdirAll(newDir, 0777)) return Errs().Wrap(err, "creating directory to move file");
  if (auto err = runProgram(ctx, hooks.wslProgram, {"--export", distro, archive})) {
    return Errs().Wrapf(err, "exporting WSL %s distro", distro);
  }
  Log().Infof("unregistering %s", distro);
  base::Error err = hooks.unregisterDistro ? hooks.unregisterDistro(ctx, distro) : Errs().New("WSL front end unavailable");
  if (err) return Errs().Wrapf(err, "unregistering WSL %s distro", distro);
  if (auto err = runProgram(ctx, hooks.wslProgram, {"--import", distro, newDir, archive, "--version", "2"})) {
    // Put the distribution back where it was; the archive stays as the copy of last resort.
    if (auto back = runProgram(ctx, hooks.wslProgram, {"--import", distro, oldDir, archive, "--version", "2"})) {
      Log().Warnf("unable to recover from failed WSL %s distro move: %v", distro, back);
    }
    // The error is returned even when the distribution was put back, so that the caller returns
    // its setting to the old folder too.
    return Errs().Wrapf(err, "importing WSL %s distro", distro);
  }
  // The import has succeeded by now, so a leftover archive only takes up space and earns a
  // warning.
  if (std::remove(archive.c_str()) != 0) {
    Log().Warn("failed to remove WSL tar file: ", base::PathErrno("remove", archive, errno));
  }
  return {};
}

base::Error moveWSLDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                        const std::string& newDir) {
  std::string from = paths::Join(oldDir, "norvak_data.vhdx");
  auto found = fileExists(from);
  if (!found.ok()) return found.error();
  if (!*found) {
    Log().Infof("no disk to move at %q", from);
    return {};
  }
  if (auto err = paths::MkdirAll(newDir, 0777)) return Errs().Wrap(err, "creating directory to move file");
  std::string to = paths::Join(newDir, "norvak_data.vhdx");
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved at once, because the logging below may overwrite errno.
  int e = errno;
  // A rename cannot cross file systems, so EXDEV alone leads to the copy; other errors are
  // returned.
  if (isCrossDevice(e)) {
    Log().Infof("Data is on a different drive: hard copying the data from %s to %s", from, to);
    return copyVMDisk(ctx, hooks, oldDir, newDir);
  }
  return Errs().Wrap(base::NewPathError("rename", from, base::Errno(e)), "moving disk file");
}

base::Error copyVMDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                       const std::string& newDir) {
  // /MOV deletes the source once it is copied, which gives the copy the effect of a rename, and
  // /R:0 fails at once instead of retrying. Naming the file last leaves other files in the folder
  // alone.
  std::vector<std::string> args = {"/MOV", "/J", "/NFL", "/NDL", "/NJH", "/NP", "/R:0", oldDir, newDir,
                                   "norvak_data.vhdx"};
  base::Command cmd(ctx, hooks.robocopyProgram, args);
  std::string line = hooks.robocopyProgram;
  for (const auto& a : args) line.append(" ").append(a);
  Log().Infof("Copying disk image with: %s", line);
  auto [out, err] = cmd.CombinedOutput();
  if (!err) return {};
  auto* exit = base::As<base::ExitError>(err);
  if (exit == nullptr) return err;
  // Robocopy exits with 1 when files were copied, which base::Command reports as an error. With
  // the context cancelled, the same status still counts as a failure.
  if (exit->exit_code == 1 && !ctx.Err()) return {};
  // Both streams were captured together, so all output stands under stdout and the stderr part is
  // empty.
  return Errs().Errorf("robocopy failed. err: %v.\n\tstdout: %s\n\tstderr: %s", err, out, "");
}

}  // namespace norvak::corehost::app
