// The pages of the program's own file that the process holds.
#pragma once

#include <cstddef>
#include <functional>

#include "base/loop.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::platform {

// Gives back the pages of the program's file (its code and read-only data) that the process
// holds, as the host's working-set trim does: for a long-running process to call once its
// start is over, whose start-up code is most of what it has touched and will not run again.
// The pages it still runs come back from the page cache on their next use. Gives the size of
// the ranges given back.
base::Result<size_t> ReleaseProgramPages();

// ReleaseProgramPages once d has passed, on a worker of the process's event loop, then done with
// its result: for what only runs while a start settles after the process has already given its
// pages back once (the engines' first start, the first heartbeats). Nothing happens once the
// registration has been reset.
base::LoopRegistration ReleaseProgramPagesAfter(base::Duration d, std::function<void(base::Result<size_t>)> done);

}  // namespace norvak::platform
