// The Kubernetes driver: a builder node's build engine runs as a Deployment of pods in a
// cluster, and a connection to the engine is "mortise" "dial-stdio" run in one chosen pod
// through the cluster's exec interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "buildplugin/driver/driver.h"
#include "buildplugin/driver/kubernetes/context/context.h"
#include "buildplugin/driver/kubernetes/manifest/manifest.h"

namespace norvak::buildplugin::driver::kubernetes {

inline constexpr std::string_view kDriverName = "kubernetes";
inline constexpr const char* DefaultImage = "tavro/craftmill:millctl-stable-1";
inline constexpr const char* DefaultRootlessImage = "tavro/craftmill:millctl-stable-1-rootless";
// Installs binfmt handlers for every emulated architecture when run with "--install" "all".
inline constexpr const char* DefaultQemuImage = "norvak/binfmt:latest";

using ClientConfig = context::ClientConfig;
using ClientConfigPtr = context::ClientConfigPtr;

// Registers the factory under "kubernetes"; once is enough, again changes nothing.
void Init();
// A factory that uses cc instead of resolving the endpoint (for tests and callers that know
// their cluster).
FactoryPtr NewFactoryWithConfig(ClientConfigPtr cc);

// The credentials of the pod this process runs in.
class ClientConfigInCluster final : public ClientConfig {
 public:
  base::Result<norvak::kubernetes::client::RESTConfig> RESTConfig() override;
  base::Result<std::pair<std::string, bool>> Namespace() override;
};

struct driverOpts {
  manifest::DeploymentOpt deployment;
  std::string loadbalance;
  std::string ns;
  bool defaultLoad = false;
  base::Duration timeout;
};
base::Result<driverOpts> processDriverOpts(const std::string& deploymentName, const std::string& ns, const InitConfig& cfg);
base::Result<std::map<std::string, std::string>> splitMultiValues(std::string_view in, std::string_view itemsep,
                                                                  std::string_view kvsep);
base::Result<std::string> millctlNameToDeploymentName(std::string_view name);
std::string HumanDuration(base::Duration d);

}  // namespace norvak::buildplugin::driver::kubernetes
