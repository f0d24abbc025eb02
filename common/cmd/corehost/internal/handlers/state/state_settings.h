// The settings records of the state route handlers. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::handlers::state {

// Which engine the state routes report on.
struct settings {
  bool UseWindowsContainers = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (UseWindowsContainers))

}  // namespace norvak::corehost::handlers::state
