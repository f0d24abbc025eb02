// The settings records of approval and mapping of shared host paths. Each field reads the setting
// whose key is its name, letter case aside; the framework checks this against the schema when a view
// or updater is made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::pathcontroller {

// The shared folders and the file-sharing mechanism in use.
struct Settings {
  std::vector<std::string> FilesharingDirectories;
  bool UseGrpcfuse = false;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool WslEnableGrpcfuse = false;
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (FilesharingDirectories, UseGrpcfuse, UseLibkrun, UseVirtualizationFramework,
                       UseVirtualizationFrameworkVirtioFS, WslEnableGrpcfuse, WslEngineEnabled))

}  // namespace norvak::corehost::pathcontroller
