// Folder containment and the unique folder list of the file-sharing settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/pkg/backend/app/grouped.h"

namespace norvak::corehost::app {

using backend::app::Fileshare;

// The relative path that leads from base to target, as Go's filepath.Rel: Windows rules (either
// slash, letter case ignored) when either carries a drive or share, host rules otherwise. Fails
// when none exists (different volumes, one absolute and the other relative).
base::Result<std::string> relPath(std::string_view base, std::string_view target);

// True when path is base or lies inside it.
bool isSubPath(std::string_view path, std::string_view base);

// The file-sharing entries' folders without duplicates or folders inside other listed folders,
// sorted.
std::vector<std::string> getUniquePaths(const std::vector<Fileshare>& entries);

}  // namespace norvak::corehost::app
