// The settings records of the registry access policy. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::corehost::registryaccess {

// The VM network's address range the policy applies to.
struct tunnelryCIDRSettings {
  std::string TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(tunnelryCIDRSettings, (), (TunnelryCIDR))

}  // namespace norvak::corehost::registryaccess
