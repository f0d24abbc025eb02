// What the fetch operations share inside the package.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace norvak::askmate::references {

// The directory names the walk does not enter (never applied to files).
bool skippedDir(std::string_view name);
// The file name endings the walk leaves out.
bool skippedFile(std::string_view name);

// FetchProjectStructure's work, on the caller's thread.
base::Result<std::string> fetchProjectStructure(const base::Context& ctx, const std::string& root, int maxDepth,
                                                int maxFiles);

}  // namespace norvak::askmate::references
