// WSL's file share over the wsl stand-in's distributions: "\\wsl$\<distro>\<path>" (either
// slash, "wsl$", "wsl" or "wsl.localhost") names a file inside the distribution's root. A
// running distribution is read through its VM's root; a stopped one through its layers (the
// VM's kept upper layer over the imported tree).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::platform {

// The wsl stand-in's folder: NORVAK_WSL_DIR, else "wsl" under the known-folders root.
std::string WslRootDir();

// The bytes of a file named by a share path. The path inside the distribution is resolved
// within its root (no "..", and no link reaches out of it); a missing distribution or file
// answers a does-not-exist error.
base::Result<std::string> ReadWslShareFile(std::string_view unc);

// Whether a share path names a folder; false when nothing is there.
base::Result<bool> WslShareDirExists(std::string_view unc);
// The names in a folder named by a share path (a stopped distribution: both layers, without
// what the upper one hides).
base::Result<std::vector<std::string>> ListWslShareDir(std::string_view unc);
// Removes what a share path names with everything below it, without following links; from
// both layers of a stopped distribution. Nothing there is no error.
base::Error RemoveAllWslShare(std::string_view unc);

}  // namespace norvak::platform
