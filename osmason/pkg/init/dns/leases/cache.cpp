#include "osmason/pkg/init/dns/leases/cache.h"

#include "base/format.h"
#include "base/strings.h"

namespace norvak::osmason::init::dns::leases {

void endpointCache::Add(const std::string& ip, const std::string& name, base::Time t) {
  std::lock_guard lock(m_);
  bool wasEmpty = deadlines_.empty();
  base::Time before = wasEmpty ? base::Time{} : deadlines_.top().t;
  deadlines_.push({t, ip});
  if (wasEmpty || deadlines_.top().t != before) {
    ++wakeups_;
    cv_.notify_all();
  }
  auto it = latest_.find(ip);
  if (it != latest_.end() && it->second.t > t) return;
  latest_[ip] = value{t, name};
}

std::string endpointCache::LookupName(const std::string& ip) {
  std::lock_guard lock(m_);
  auto it = latest_.find(ip);
  return it == latest_.end() ? "" : it->second.name;
}

std::vector<std::string> endpointCache::Expire(base::Time now) {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  while (!deadlines_.empty() && deadlines_.top().t < now) {
    deadline d = deadlines_.top();
    deadlines_.pop();
    auto it = latest_.find(d.ip);
    if (it != latest_.end() && it->second.t == d.t) {
      out.push_back(d.ip);
      latest_.erase(it);
    }
  }
  return out;
}

void endpointCache::Wait(const base::Context& ctx) {
  // The context's end wakes the sleeper as a signal would.
  auto stop = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard l(m_);
    ++wakeups_;
    cv_.notify_all();
  });
  std::unique_lock lock(m_);
  while (!ctx.IsDone()) {
    if (!deadlines_.empty() && deadlines_.top().t <= base::Now()) break;
    uint64_t seen = wakeups_;
    auto woken = [&] { return wakeups_ != seen; };
    if (deadlines_.empty()) {
      cv_.wait(lock, woken);
    } else {
      auto left = deadlines_.top().t - base::Now();
      cv_.wait_for(lock, left, woken);
    }
  }
  lock.unlock();
  stop();
}

std::string endpointCache::String() {
  std::lock_guard lock(m_);
  auto copy = deadlines_;
  std::vector<std::string> parts;
  auto now = base::Now();
  while (!copy.empty()) {
    parts.push_back(base::Sprintf("%s -> %s", copy.top().ip, base::FormatDuration(copy.top().t - now)));
    copy.pop();
  }
  return base::Join(parts, ", ");
}

}  // namespace norvak::osmason::init::dns::leases
