// The settings records of port publishing. Each field reads the setting whose key is its name, letter
// case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::corehost::ports {

// The VM network published ports go through.
struct settings {
  std::string TunnelryCIDR;
  std::string NetworkType;
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (TunnelryCIDR, NetworkType, WslEngineEnabled))

}  // namespace norvak::corehost::ports
