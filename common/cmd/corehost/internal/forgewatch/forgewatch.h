// Keeps forgewatch, the build-history backend, running for the desktop UI: its output goes to
// corehost's log (its error lines collected), it is stopped and started on request, and a reset
// stops it, deletes its data and starts it again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "common/pkg/errorfilteringwriter/errorfilteringwriter.h"

namespace norvak::corehost::forgewatch {

class Forgewatch {
 public:
  virtual ~Forgewatch() = default;
  virtual base::Error Initialize() = 0;
  virtual base::Error Reset(const base::Context& ctx) = 0;
  // Starts the supervision, served from the process's event loop: the "forgewatch" task. It
  // runs until ctx ends or the child fails, then calls finish once with how it ended. The
  // object lives at least as long.
  virtual void Start(const base::Context& ctx, std::function<void(base::Error)> finish) = 0;
};

std::shared_ptr<Forgewatch> New();

}  // namespace norvak::corehost::forgewatch
