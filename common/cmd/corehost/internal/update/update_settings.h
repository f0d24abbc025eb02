// The settings records of the desktop update checker. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::corehost::update {

// What the update checker obeys; DisableUpdate may be locked by the administrator.
struct updateSettings {
  backend::app::LockableBool DisableUpdate;
  bool UseNightlyBuildUpdates = false;
  bool AutoDownloadUpdates = false;
  bool AcceptCanaryUpdates = false;
  int64_t UpdateInstallTime = 0;
  std::string InstallType;
  bool AlwaysRunService = false;
  bool RunWinServiceInWslMode = false;
};
BOOST_DESCRIBE_STRUCT(updateSettings, (),
                      (DisableUpdate, UseNightlyBuildUpdates, AutoDownloadUpdates, AcceptCanaryUpdates,
                       UpdateInstallTime, InstallType, AlwaysRunService, RunWinServiceInWslMode))

}  // namespace norvak::corehost::update
