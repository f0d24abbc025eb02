// The settings records of the analytics data cache. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::analytics::data {

// Whether Kubernetes data is gathered.
struct dataCacheSettings {
  bool KubernetesEnabled = false;
};
BOOST_DESCRIBE_STRUCT(dataCacheSettings, (), (KubernetesEnabled))

}  // namespace norvak::corehost::analytics::data
