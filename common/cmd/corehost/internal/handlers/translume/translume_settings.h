// The settings records of the Compose-to-Kubernetes route handlers. Each field reads the setting whose
// key is its name, letter case aside; the framework checks this against the schema when a view or
// updater is made.
#pragma once

#include <optional>

#include "base/describe.h"

namespace norvak::corehost::handlers::translume {

// Whether the conversion is offered; TranslumeEnabled may be unset.
struct settings {
  bool AllowExperimentalFeatures = false;
  std::optional<bool> TranslumeEnabled;
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (AllowExperimentalFeatures, TranslumeEnabled, WslEngineEnabled))

}  // namespace norvak::corehost::handlers::translume
