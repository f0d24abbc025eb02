// The settings records of request rewriting of the engine API proxy. Each field reads the setting
// whose key is its name, letter case aside; the framework checks this against the schema when a view
// or updater is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::proxy {

// What request rewriting depends on: hidden system containers, bind-mount sharing, isolation.
struct Settings {
  int64_t AutoPauseTimedActivitySeconds = 0;
  bool ShowKubernetesSystemContainers = false;
  bool ShowExtensionsSystemContainers = false;
  bool KubernetesEnabled = false;
  bool UseGrpcfuse = false;
  std::vector<std::string> FilesharingDirectories;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool ContainerIsolation = false;
  bool WslEnableGrpcfuse = false;
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (AutoPauseTimedActivitySeconds, ShowKubernetesSystemContainers,
                       ShowExtensionsSystemContainers, KubernetesEnabled, UseGrpcfuse, FilesharingDirectories,
                       UseLibkrun, UseVirtualizationFramework, UseVirtualizationFrameworkVirtioFS,
                       ContainerIsolation, WslEnableGrpcfuse, WslEngineEnabled))

}  // namespace norvak::proxy
