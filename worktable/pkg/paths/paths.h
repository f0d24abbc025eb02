// Where worktable finds its folders, the engine, and the tools shipped beside it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvak::worktable::paths {

// The user's home, ".norvak", "devenvironments".
base::Result<std::string> NorvakDevEnvironmentsFolder();
// The engine pipe as an address: "npipe:////./pipe/norvak_engine".
std::string DesktopEngineHost();
// NORVAK_HOST, for this process and its children, when it is unset or empty.
[[nodiscard]] base::Error SetDesktopEngineNorvakHost();
// The "bin" folder beside the executable (as it was started: the installation's path, not a
// link's target) in front of PATH, unless PATH holds it already.
[[nodiscard]] base::Error SetBinaryResourcesPath(const std::string& programPath);

}  // namespace norvak::worktable::paths
