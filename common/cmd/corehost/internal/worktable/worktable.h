// corehost's side of worktable, the development-environments server: started with the watchdog
// pipe as its input, its output in its own log file, recorded as a child while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::corehost::worktable {

// Runs from the event loop: returns at once, and finish gets how the run ended, once it has.
using StartFunc = std::function<void(const base::Context&, std::function<void(base::Error)> finish)>;

class Worktable {
 public:
  virtual ~Worktable() = default;
  // The task's initialiser: prepares the program, the watchdog pipe and the log file.
  virtual base::Result<StartFunc> StartDevEnvs(const base::Context& ctx) = 0;
};

std::shared_ptr<Worktable> New();

}  // namespace norvak::corehost::worktable
