// The settings records of the virtual network. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::corehost::usernet {

// The network mode and address range of the VM.
struct settings {
  std::string NetworkType;
  std::string TunnelryCIDR;
  bool UseVirtualizationFramework = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (NetworkType, TunnelryCIDR, UseVirtualizationFramework))

}  // namespace norvak::corehost::usernet
