// The name the file system itself keeps for a host path.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::platform {

// The file-sharing protocol's name for an empty path: the host root.
inline constexpr std::string_view kEmptyPathMarker = "__@@EMPTYPATH@@__";

// The final path of an open handle on the path: links resolved, every element as stored.
// The marker answers itself without touching the disk; a path that cannot be opened
// answers the open's error, and callers then fall back to the path they had.
base::Result<std::string> CanonicalizePath(std::string_view path);

}  // namespace norvak::platform
