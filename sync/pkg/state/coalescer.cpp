#include "sync/pkg/state/coalescer.h"

#include <algorithm>
#include <utility>

namespace norvak::sync::state {

Coalescer::Coalescer(base::Duration period) : period_(std::max(period, base::Duration::zero())) {}

void Coalescer::Strobe() {
  std::lock_guard lock(mu_);
  if (terminated_) return;
  deadline_ = std::chrono::steady_clock::now() + period_;
  // A timer that has fired is replaced only once it has disarmed, which is its last step.
  if (!std::exchange(armed_, true)) aim(period_);
}

void Coalescer::aim(base::Duration d) {
  // Replacing the registration whose callback runs this cannot wait for it: it is this call.
  timer_ = base::EventLoop::Process().After("coalescer", d, [this] { fire(); });
}

void Coalescer::fire() {
  std::lock_guard lock(mu_);
  if (terminated_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline_) {
    aim(std::chrono::duration_cast<base::Duration>(deadline_ - now));
    return;
  }
  armed_ = false;
  (void)signals_.TrySend(Signal{});
}

void Coalescer::Terminate() {
  base::LoopRegistration timer;
  {
    std::lock_guard lock(mu_);
    terminated_ = true;
    timer = std::move(timer_);
  }
  timer.Reset();
}

}  // namespace norvak::sync::state
