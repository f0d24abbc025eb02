// Names of Kubernetes builder nodes: each node is a Deployment, whose name must be a valid
// object name of at most 63 characters.
#pragma once

#include <string>

#include "base/result.h"
#include "buildplugin/store/store.h"

namespace norvak::buildplugin::driver::kubernetes::util {

// A random node name that no node of the builder has yet (any name when there is no builder).
base::Result<std::string> GenerateNodeName(const std::string& builderName, store::Txn& txn);

}  // namespace norvak::buildplugin::driver::kubernetes::util
