// Moving the virtual machine's disks when their folder or size limit changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/app/settings.h"

namespace norvak::corehost::app {

struct DataMoveHooks {
  // The privileged service's requests.
  std::function<base::Error(const base::Context&, const std::string& dataFolder, bool keepDisk)> hyperVDestroy;
  std::function<base::Error(const base::Context&, const std::string& oldDir, const std::string& newDir)> hyperVDiskMove;
  // The WSL front end's unregister of a distribution.
  std::function<base::Error(const base::Context&, const std::string& distro)> unregisterDistro;
  // The error reporter; returns the action the user chose.
  std::function<base::Result<std::string>(const base::Context&, const base::Error&)> reportErrorToUser;
  // Programs run by name.
  std::string wslProgram = "wsl.exe";
  std::string robocopyProgram = "robocopy";
  // The system and legacy data distributions' names.
  std::string systemDistro = "norvak-desktop";
  std::string dataDistro = "norvak-desktop-data";
};

// Makes the data on disk follow a change of DataFolder, DiskSizeMiB or CustomWslDistroDir; a
// failed action puts its field of proposed back to the current value and tells the user.
void makeDataLocationChange(const base::Context& ctx, const DataMoveHooks& hooks, Settings& proposed,
                            const Settings& current);

base::Error deleteVMDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& dataFolder);
base::Error moveVMDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                       const std::string& newDir);
base::Error moveWSLData(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                        const std::string& newDir);
base::Error moveWSLDistro(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& distro,
                          const std::string& oldDir, const std::string& newDir);
base::Error moveWSLDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                        const std::string& newDir);
base::Error copyVMDisk(const base::Context& ctx, const DataMoveHooks& hooks, const std::string& oldDir,
                       const std::string& newDir);
void displaySettingApplyError(const base::Context& ctx, const DataMoveHooks& hooks, const base::Error& err,
                              const std::string& setting);

}  // namespace norvak::corehost::app
