// Writing a file the assistant proposes, inside the working directory, with a backup of what it
// replaces.
#pragma once

#include <string>

#include "base/error.h"

namespace norvak::askmate::writes {

// Refuses a path with ".." anywhere ("file must be in the current directory"); every step is
// resolved beneath the working directory, so a link in the project cannot lead the write (or its
// backup) out of it. An existing file is first copied to the first free name of
// "<name>.bak", "<name>.bak.bak", ... (0644); then the content replaces it (0644). Missing
// folders are not made.
base::Error WriteFile(const std::string& workingDir, const std::string& path, const std::string& content);

}  // namespace norvak::askmate::writes
