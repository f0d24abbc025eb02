#include "common/pkg/proxy/lock/lock.h"

namespace norvak::proxy::lock {

bool Handler::IsLocked() const {
  std::lock_guard l(m_);
  return isLocked_;
}

void Handler::WaitUntilUnlocked() {
  std::unique_lock l(m_);
  if (!isLocked_) return;
  uint64_t gen = generation_;
  cv_.wait(l, [&] { return generation_ != gen; });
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
