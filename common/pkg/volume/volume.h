// Host folders shared with the VM, reduced to folders that do not lie inside one another.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::volume {

// Drops every directory that lies inside another one of the list (or repeats it); the rest
// come back ordered by their text with a "/" added, which is the order in which the
// hypervisor numbers the devices of the shared directories. Containment is lexical: "/Users"
// holds "/Users/me" but not "/Users2", and "/" holds every absolute directory.
base::Result<std::vector<std::string>> RemoveDirectoryOverlaps(std::vector<std::string> directories);

}  // namespace norvak::volume
