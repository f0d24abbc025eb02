// The settings records of the synchronised file-share route handlers. Each field reads the setting
// whose key is its name, letter case aside; the framework checks this against the schema when a view
// or updater is made.
#pragma once

#include <optional>

#include "base/describe.h"

namespace norvak::corehost::handlers::syncwright {

// Whether synchronised shares are offered; ComposeAutoFileShares may be unset.
struct syncwrightSettings {
  bool AllowExperimentalFeatures = false;
  std::optional<bool> ComposeAutoFileShares;
};
BOOST_DESCRIBE_STRUCT(syncwrightSettings, (), (AllowExperimentalFeatures, ComposeAutoFileShares))

}  // namespace norvak::corehost::handlers::syncwright
