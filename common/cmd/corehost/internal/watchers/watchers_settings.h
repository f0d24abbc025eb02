// The settings records of the start-at-login watcher. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::watchers {

// Whether the desktop starts at login.
struct settings {
  bool AutoStart = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (AutoStart))

}  // namespace norvak::corehost::watchers
