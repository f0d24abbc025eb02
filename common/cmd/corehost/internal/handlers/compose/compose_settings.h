// The settings records of the Compose route handlers. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::handlers::compose {

// Which engine the Compose routes talk to.
struct Settings {
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (WslEngineEnabled))

}  // namespace norvak::corehost::handlers::compose
