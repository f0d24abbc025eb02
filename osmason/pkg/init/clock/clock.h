// The VM's clock follows the host's: the host's time is fetched and the clock stepped to
// it, once per interval, for the life of init's services.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::clock {

inline constexpr base::Duration kInterval = std::chrono::seconds(30);

struct Loop {
  // The host's current time (the backend's "/time").
  std::function<base::Result<base::Time>(const base::Context&)> hostTime;
  platform::kernel::Kernel* kernel = nullptr;
  // Waits until the backend's socket is there to ask (init: the run configuration has been
  // fetched from the same backend); false when ctx ended first. Called only when the first
  // fetch failed, before it is asked again. Unset: a failed first fetch fails.
  std::function<bool(const base::Context&)> backendReady;
  // Called once, after the first setting of the clock.
  std::function<void()> ready;
  base::Duration interval = kInterval;
};

// Runs until ctx ends (no error), or a fetch ("backend time: %w") or a setting
// ("settimeofday: %w") fails. Where the kernel interface refuses the clock (the local VM,
// whose clock is this host's own and so already the host's), the first cycle counts as
// set and the loop ends.
base::Error Run(const base::Context& ctx, const Loop& loop);

}  // namespace norvak::osmason::init::clock
