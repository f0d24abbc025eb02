// The settings records of the administrator-settings collector. Each field reads the setting whose key
// is its name, letter case aside; the framework checks this against the schema when a view or updater
// is made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::analytics::collectors::adminsettings {

// What the administrator enforces.
struct settings {
  bool HasAdminOptions = false;
  std::vector<std::string> AdminOptionKeys;
  std::vector<std::string> AllowedOrganisations;
};
BOOST_DESCRIBE_STRUCT(settings, (), (HasAdminOptions, AdminOptionKeys, AllowedOrganisations))

}  // namespace norvak::corehost::analytics::collectors::adminsettings
