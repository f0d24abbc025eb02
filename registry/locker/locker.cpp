#include "registry/locker/locker.h"

namespace norvak::registry::locker {

const base::Error ErrNoSuchLock = base::Error::New("no such lock");

void Locker::Lock(const std::string& name) {
  std::shared_ptr<lockCtr> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[name];
    if (!slot) slot = std::make_shared<lockCtr>();
    entry = slot;
    // Counted before the table is let go, so an Unlock never drops an entry about to be waited on.
    entry->waiters.fetch_add(1);
  }
  entry->mu.lock();
  entry->waiters.fetch_sub(1);
}

base::Error Locker::Unlock(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(name);
  if (it == locks_.end()) return ErrNoSuchLock;
  auto entry = it->second;
  if (entry->waiters.load() == 0) locks_.erase(it);
  entry->mu.unlock();
  return {};
}

size_t Locker::Size() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

int32_t Locker::Waiters(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = locks_.find(name);
  return it == locks_.end() ? -1 : it->second->waiters.load();
}

}  // namespace norvak::registry::locker
