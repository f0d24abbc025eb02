// The settings records of the idle monitor of the resource saver. Each field reads the setting whose
// key is its name, letter case aside; the framework checks this against the schema when a view or
// updater is made.
#pragma once

#include <cstdint>

#include "base/describe.h"

namespace norvak::corehost::idle {

// What the resource saver watches and when it pauses.
struct idleSettings {
  bool KubernetesEnabled = false;
  bool UseWindowsContainers = false;
  bool WslEngineEnabled = false;
  bool UseResourceSaver = false;
  int64_t AutoPauseTimeoutSeconds = 0;
};
BOOST_DESCRIBE_STRUCT(idleSettings, (),
                      (KubernetesEnabled, UseWindowsContainers, WslEngineEnabled, UseResourceSaver,
                       AutoPauseTimeoutSeconds))

}  // namespace norvak::corehost::idle
