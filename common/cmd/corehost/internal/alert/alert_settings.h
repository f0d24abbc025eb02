// The settings records of the native message boxes. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::alert {

// The message boxes the user opted out of.
struct settings {
  std::vector<std::string> DisplayedElectronPopup;
};
BOOST_DESCRIBE_STRUCT(settings, (), (DisplayedElectronPopup))

}  // namespace norvak::corehost::alert
