// The driver that runs a node's build engine daemon in a container of its own on the node's
// container engine, reaching it only through commands executed in that container.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "buildplugin/driver/driver.h"

namespace norvak::buildplugin::driver::norvakcontainer {

inline constexpr std::string_view kDriverName = "norvak-container";
inline constexpr std::string_view kDefaultImage = "tavro/craftmill:millctl-stable-1";
inline constexpr std::string_view kConfigDir = "/etc/craftmill";
inline constexpr std::string_view kStateDir = "/var/lib/craftmill";
inline constexpr std::string_view kDefaultCgroupParent = "/norvak/millctl";

// Registers the factory under "norvak-container"; once is enough, again changes nothing.
void Init();

// A new folder under the system's temporary folder holding each file under "craftmill/". Names
// come from the stored node record: an absolute name or one with a ".." element is refused, and
// every file is made beneath the folder. The folder and its sub-folders are 0700, files 0600.
base::Result<std::string> writeConfigFiles(const std::map<std::string, std::vector<uint8_t>>& files);

// The daemon's arguments: the configuration file first when the node has one.
std::vector<std::string> getCraftmillFlags(const InitConfig& cfg);

// The registry credentials for pulling ref, encoded for the engine; empty without a source.
base::Result<std::string> RegistryAuthForRef(std::string_view ref, driver::Auth* auth);

}  // namespace norvak::buildplugin::driver::norvakcontainer
