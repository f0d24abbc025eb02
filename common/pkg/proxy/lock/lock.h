// The proxy lock: while it is held, the router keeps back requests that start containers,
// start exec processes or open build sessions, and lets them all go at the unlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace norvak::proxy::lock {

class Handler {
 public:
  bool IsLocked() const;
  // Returns once the proxy is not locked (at once when it is not locked now). No time limit:
  // only an unlock ends the wait.
  void WaitUntilUnlocked();
  // As above, but gives up when ctx ends first (false then): a server that stops must not
  // wait on a lock nobody may ever release.
  bool WaitUntilUnlocked(const base::Context& ctx);
  void Lock();
  void Unlock();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool isLocked_ = false;
  // Counts unlocks, so that a waiter goes on after the unlock it waited for even when the
  // proxy is locked again before it wakes.
  uint64_t generation_ = 0;
};

}  // namespace norvak::proxy::lock
