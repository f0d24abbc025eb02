#include "base/pool_group.h"

namespace norvak::base {

void PoolGroup::Go(const char* name, std::function<void()> fn) {
  std::list<job> finished;  // joined once the lock is let go
  std::lock_guard lock(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), jobs_, it);
    it = next;
  }
  auto it = jobs_.emplace(jobs_.end());
  // The job marks itself under the lock, which is held here until its entry is complete.
  it->run = PoolJob(name, [this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    it->done = true;
  });
}

void PoolGroup::Stop() {
  std::list<job> all;
  {
    std::lock_guard lock(mu_);
    all.swap(jobs_);
  }
  all.clear();  // joins each; a job still marks its entry, which lives until it is joined
}

}  // namespace norvak::base
