// The settings records of the Kubernetes route handlers. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::handlers::kubernetes {

// The Kubernetes switch the routes flip.
struct settings {
  bool KubernetesEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (KubernetesEnabled))

}  // namespace norvak::corehost::handlers::kubernetes
