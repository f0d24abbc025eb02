// The pages of the program's own file that the process holds.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace norvak::platform {

// Gives back the pages of the program's file (its code and read-only data) that the process
// holds, as the host's working-set trim does: for a long-running process to call once its
// start is over, whose start-up code is most of what it has touched and will not run again.
// The pages it still runs come back from the page cache on their next use. Gives the size of
// the ranges given back.
base::Result<size_t> ReleaseProgramPages();

}  // namespace norvak::platform
