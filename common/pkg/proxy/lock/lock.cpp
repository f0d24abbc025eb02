#include "common/pkg/proxy/lock/lock.h"

#include "base/loop.h"

namespace norvak::proxy::lock {

bool Handler::IsLocked() const {
  std::lock_guard l(m_);
  return isLocked_;
}

void Handler::WaitUntilUnlocked() { WaitUntilUnlocked(base::Context::Background()); }

bool Handler::WaitUntilUnlocked(const base::Context& ctx) {
  std::unique_lock l(m_);
  if (!isLocked_) return true;
  uint64_t gen = generation_;
  l.unlock();
  // A lock may be held for minutes: the requests it keeps back must not use up the workers.
  base::LongWork long_work;
  // The wake takes the mutex first, so it cannot fall between the waiter's test and its sleep.
  auto stop = base::AfterFuncScoped(ctx, [this] {
    { std::lock_guard g(m_); }
    cv_.notify_all();
  });
  l.lock();
  cv_.wait(l, [&] { return generation_ != gen || ctx.IsDone(); });
  bool unlocked = generation_ != gen;
  l.unlock();
  stop();
  return unlocked;
}

void Handler::Lock() {
  std::lock_guard l(m_);
  isLocked_ = true;
}

void Handler::Unlock() {
  {
    std::lock_guard l(m_);
    if (!isLocked_) return;
    isLocked_ = false;
    ++generation_;
  }
  cv_.notify_all();
}

}  // namespace norvak::proxy::lock
