// The settings records of the engine API proxy. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::corehost::apiproxy {

// Where the engine API is served and reached.
struct apiProxySettings {
  bool ExposeNorvakAPIOnTCP2375 = false;
  bool UseWindowsContainers = false;
  std::string NetworkType;
  std::string TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(apiProxySettings, (),
                      (ExposeNorvakAPIOnTCP2375, UseWindowsContainers, NetworkType, TunnelryCIDR))

}  // namespace norvak::corehost::apiproxy
