// The settings records of the manager of the privileged Windows service. Each field reads the setting
// whose key is its name, letter case aside; the framework checks this against the schema when a view
// or updater is made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::rootless {

// What decides whether the privileged service runs and how it starts.
struct rootlessSettings {
  bool AlwaysRunService = false;
  bool RunWinServiceInWslMode = false;
  bool WSLEngineEnabled = false;
  bool UseWindowsContainers = false;
};
BOOST_DESCRIBE_STRUCT(rootlessSettings, (),
                      (AlwaysRunService, RunWinServiceInWslMode, WSLEngineEnabled, UseWindowsContainers))

}  // namespace norvak::corehost::rootless
