// The settings records of host-VM socket forwarding. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::socketforward {

// Which hypervisor and distributions sockets are forwarded for.
struct settings {
  bool UseVirtualizationFramework = false;
  bool UseLibkrun = false;
  bool WslEngineEnabled = false;
  std::string NetworkType;
  bool EnableIntegrationWithDefaultWslDistro = false;
  std::vector<std::string> IntegratedWslDistros;
};
BOOST_DESCRIBE_STRUCT(settings, (),
                      (UseVirtualizationFramework, UseLibkrun, WslEngineEnabled, NetworkType,
                       EnableIntegrationWithDefaultWslDistro, IntegratedWslDistros))

}  // namespace norvak::corehost::socketforward
