// What a test of the container-node mode runs against: podman's service, which pulls over plain
// HTTP from a registry stand-in that serves the companion images, and holds the scripted node
// image as "<repository>/node:v1.30.2"; the engine program's stand-in as "norvak" in a folder
// for the search path.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "engineclient/enginetest/engine.h"
#include "standins/registry/registry.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

struct KuboxEngine {
  std::unique_ptr<standins::registry::Server> registry;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::string repository;  // the images repository setting
  std::string bin;         // holds "norvak"

  ~KuboxEngine();
  std::string Running(const std::string& container);
};

// Sets CONTAINERS_REGISTRIES_CONF for the engine it starts; work is the caller's folder.
base::Result<std::unique_ptr<KuboxEngine>> StartKuboxEngine(const std::string& work, const std::string& cliPath);

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
