#include "common/cmd/corehost/internal/events/ring.h"

namespace norvak::corehost::events {

base::Error Logger::HandleEvent(Event event) {
  {
    std::lock_guard lock(lock_);
    ring_[pos_] = entry{std::move(event), next_};
    pos_ = (pos_ + 1) % kSlots;
    ++next_;
  }
  cond_.notify_all();
  return {};
}

std::vector<Event> Logger::CollectLocked(std::optional<ID> from) const {
  std::vector<Event> out;
  for (size_t i = 0; i < kSlots; ++i) {
    const auto& slot = ring_[(pos_ + i) % kSlots];
    if (slot && (!from || slot->id >= *from)) out.push_back(slot->event);
  }
  return out;
}

std::vector<Event> Logger::Log() {
  std::lock_guard lock(lock_);
  return CollectLocked(std::nullopt);
}

base::Result<Logger::Batch> Logger::Next(const base::Context& ctx, ID n) {
  // Wakes the waiters when the caller's context ends. The lock is taken before notifying so
  // that the wake-up cannot fall between a waiter's check and its wait.
  auto stop = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard lock(lock_);
    cond_.notify_all();
  });
  std::unique_lock lock(lock_);
  while (true) {
    if (auto err = ctx.Err()) {
      lock.unlock();
      stop();
      return err;
    }
    if (n != next_) {
      auto events = CollectLocked(n);
      ID next = next_;
      lock.unlock();
      stop();
      return Batch{std::move(events), next};
    }
    cond_.wait(lock);
  }
}

std::shared_ptr<Logger> NewLogger(Dispatcher& d) {
  auto l = std::make_shared<Logger>();
  d.Subscribe(l);
  return l;
}

}  // namespace norvak::corehost::events
