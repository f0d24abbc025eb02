// The settings records of resynchronisation of published ports and container networks. Each field
// reads the setting whose key is its name, letter case aside; the framework checks this against the
// schema when a view or updater is made.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::corehost::resyncer {

// The VM network to resynchronise against.
struct settings {
  std::string NetworkType;
  std::string TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(settings, (), (NetworkType, TunnelryCIDR))

}  // namespace norvak::corehost::resyncer
