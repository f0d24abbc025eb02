/*
 * Keeps addresses with their deadlines and names in two structures guarded by m_: a heap that
 * orders the deadlines and a map that holds the latest one per address. Add feeds both, and when
 * the earliest deadline changes it has Schedule replace the event loop's timer. The timer runs
 * Expire, hands what it dropped to the callback and schedules itself again until StopExpiring
 * clears the callback.
 */
#include "osmason/pkg/init/dns/leases/cache.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::osmason::init::dns::leases {

void endpointCache::Add(const std::string& ip, const std::string& name, base::Time t) {
  bool earlier;
  {
    std::lock_guard lock(m_);
    bool wasEmpty = deadlines_.empty();
    base::Time before = wasEmpty ? base::Time{} : deadlines_.top().t;
    deadlines_.push({t, ip});
    // The push can only move the top to an earlier time, so a changed top means that the timer now
    // set would fire too late.
    earlier = wasEmpty || deadlines_.top().t != before;
    auto it = latest_.find(ip);
    if (it == latest_.end() || it->second.t <= t) latest_[ip] = value{t, name};
  }
  if (earlier) Schedule();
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
    // A heap entry overtaken by a later Add is dropped silently: with deadlines 10 and 20 for one
    // address, at 15 the first is popped, latest_ still says 20, and the address stays.
    if (it != latest_.end() && it->second.t == d.t) {
      out.push_back(d.ip);
      latest_.erase(it);
    }
  }
  return out;
}

void endpointCache::StartExpiring(const char* name, std::function<void(std::vector<std::string>)> fn) {
  {
    std::lock_guard lock(timer_mu_);
    timer_name_ = name;
    on_expired_ = std::move(fn);
  }
  Schedule();
}

void endpointCache::StopExpiring() {
  base::LoopRegistration old;
  {
    std::lock_guard lock(timer_mu_);
    // With no callback Schedule returns early, so a firing in progress cannot set a new timer.
    on_expired_ = nullptr;
    old = std::move(timer_);
  }
  old.Reset();
}

void endpointCache::Schedule() {
  base::LoopRegistration old;
  {
    std::lock_guard lock(timer_mu_);
    if (!on_expired_) return;
    old = std::move(timer_);
    base::Time earliest;
    {
      std::lock_guard l(m_);
      if (deadlines_.empty()) return;
      earliest = deadlines_.top().t;
    }
    // The deadlines are wall-clock times; the loop's timers run on the steady clock.
    auto when = std::chrono::steady_clock::now() + std::max(base::Duration(0), earliest - base::Now());
    timer_ = base::EventLoop::Process().At(timer_name_, when, [this] {
      std::vector<std::string> expired = Expire(base::Now());
      std::function<void(std::vector<std::string>)> fn;
      {
        std::lock_guard lock(timer_mu_);
        fn = on_expired_;
      }
      if (fn && !expired.empty()) fn(std::move(expired));
      // A deadline equal to now is dropped on the next call, which comes at once.
      Schedule();
    });
  }
  // Outside the locks: a firing being replaced may be waiting for them.
  old.Reset();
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
