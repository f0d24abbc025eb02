// The settings records of the WSL integration route handlers. Each field reads the setting whose key
// is its name, letter case aside; the framework checks this against the schema when a view or updater
// is made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::handlers::wsl {

// The integrated WSL distributions.
struct WslSettings {
  bool EnableIntegrationWithDefaultWslDistro = false;
  std::vector<std::string> IntegratedWslDistros;
};
BOOST_DESCRIBE_STRUCT(WslSettings, (), (EnableIntegrationWithDefaultWslDistro, IntegratedWslDistros))

}  // namespace norvak::corehost::handlers::wsl
