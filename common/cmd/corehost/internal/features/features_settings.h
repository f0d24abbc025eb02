// The settings records of feature flags. Each field reads the setting whose key is its name, letter
// case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::features {

// Who the flags are evaluated for.
struct settings {
  bool AllowExperimentalFeatures = false;
  std::string UserEmail;
  std::vector<std::string> Organisations;
};
BOOST_DESCRIBE_STRUCT(settings, (), (AllowExperimentalFeatures, UserEmail, Organisations))

}  // namespace norvak::corehost::features
