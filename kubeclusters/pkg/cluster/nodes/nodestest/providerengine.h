// What the engine node provider's tests run against: podman's service holding the node image
// (and the load balancer's under its name), the engine program's stand-in first on the search
// path and the engine's address in NORVAK_HOST, as corehost arranges them, and the cluster
// network under a name of the test's own. No proxy settings reach the nodes.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

struct ProviderEngineOptions {
  std::string image;                // the node image's reference
  std::string loadBalancerImage;    // tagged as the same image, unless loaded from:
  std::string loadBalancerArchive;  // an OCI archive of the load balancer's image
  std::string loadBalancerPinned;   // the reference by digest it holds
  std::string networkOverrideEnv;   // the variable that names the cluster network
  std::string network;
  std::string cliPath;              // the engine program's stand-in
  std::string kubenodePath;         // the node programs' stand-in
};

struct ProviderEngine {
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::string bin;  // holds "norvak"
  std::string network;

  // Removes every container and the cluster network.
  ~ProviderEngine();
};

base::Result<std::unique_ptr<ProviderEngine>> StartProviderEngine(const ProviderEngineOptions& o);

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
