// The settings records of the file synchronisation daemon. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <string>

#include "base/describe.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::corehost::syncwright {

// The shared folders (with their administrator lock) and the VM network.
struct syncwrightSettings {
  backend::app::LockableStringArray FilesharingDirectories;
  bool WslEngineEnabled = false;
  std::string NetworkType;
  std::string TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(syncwrightSettings, (),
                      (FilesharingDirectories, WslEngineEnabled, NetworkType, TunnelryCIDR))

}  // namespace norvak::corehost::syncwright
