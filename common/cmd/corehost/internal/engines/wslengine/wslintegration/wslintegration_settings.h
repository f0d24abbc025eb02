// The settings records of the WSL distribution integration. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::engines::wslengine::wslintegration {

// Which distributions to integrate and what they may see.
struct serviceSettings {
  bool EnableIntegrationWithDefaultWslDistro = false;
  std::vector<std::string> IntegratedWslDistros;
  bool ContainerIsolation = false;
  bool ShowKubernetesSystemContainers = false;
  bool KubernetesRunning = false;
};
BOOST_DESCRIBE_STRUCT(serviceSettings, (),
                      (EnableIntegrationWithDefaultWslDistro, IntegratedWslDistros, ContainerIsolation,
                       ShowKubernetesSystemContainers, KubernetesRunning))

}  // namespace norvak::corehost::engines::wslengine::wslintegration

namespace norvak::corehost::engines::wslengine::wslintegration {

// The integration settings the service writes back.
struct WslDistroSettings {
  bool EnableIntegrationWithDefaultWslDistro = false;
  std::vector<std::string> IntegratedWslDistros;
  bool IsIntegrationEnabled() const { return EnableIntegrationWithDefaultWslDistro || !IntegratedWslDistros.empty(); }
};
BOOST_DESCRIBE_STRUCT(WslDistroSettings, (), (EnableIntegrationWithDefaultWslDistro, IntegratedWslDistros))

}  // namespace norvak::corehost::engines::wslengine::wslintegration
