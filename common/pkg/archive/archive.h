// Checks that keep the paths and link texts of an archive's entries below the folder the
// archive is unpacked into.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::archive {

// The path at which the entry called name is to be written below root: refused when name is
// absolute or when the path, with the links that already exist resolved, leaves root.
base::Result<std::string> CheckRelative(std::string_view root, std::string_view name);

// Refuses a symbolic link text that is absolute or whose destination, seen from the link's
// own folder, leaves root.
base::Error CheckSymlink(std::string_view root, std::string_view name, std::string_view link);

// Go's filepath.Rel on host paths: target expressed relative to base.
base::Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace norvak::archive
