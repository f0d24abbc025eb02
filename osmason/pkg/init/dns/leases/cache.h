// Addresses learned from DNS answers, each until its deadline: the latest deadline given
// for an address wins, and a timer of the event loop fires when the earliest deadline comes; a
// deadline that comes earlier moves it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "base/time.h"

namespace norvak::osmason::init::dns::leases {

class endpointCache {
 public:
  void Add(const std::string& ip, const std::string& name, base::Time deadline);
  // The name given with the address's latest deadline; empty when not cached.
  std::string LookupName(const std::string& ip);
  // Drops every address whose latest deadline lies before now; returns them in deadline order.
  std::vector<std::string> Expire(base::Time now);
  // Calls fn on a worker of the event loop's pool with what Expire drops, each time the
  // earliest deadline has passed, until StopExpiring. `name` is a literal.
  void StartExpiring(const char* name, std::function<void(std::vector<std::string>)> fn);
  // Once it has returned fn is not running and never runs again.
  void StopExpiring();
  ~endpointCache() { StopExpiring(); }
  // "ip -> time left" per heap entry, earliest first (for debugging).
  std::string String();

 private:
  struct deadline {
    base::Time t;
    std::string ip;
    bool operator>(const deadline& o) const { return t > o.t; }
  };
  struct value {
    base::Time t;
    std::string name;
  };
  std::priority_queue<deadline, std::vector<deadline>, std::greater<deadline>> deadlines_;
  std::map<std::string, value> latest_;
  std::mutex m_;
  // Set to the earliest deadline; timer_mu_ is taken before m_, and no callback is waited for
  // under either.
  void Schedule();
  std::mutex timer_mu_;
  const char* timer_name_ = nullptr;
  std::function<void(std::vector<std::string>)> on_expired_;
  base::LoopRegistration timer_;
};

}  // namespace norvak::osmason::init::dns::leases
