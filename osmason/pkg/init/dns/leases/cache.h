// Addresses learned from DNS answers, each until its deadline: the latest deadline given
// for an address wins, and a waiter wakes when the earliest deadline comes or moves earlier.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace norvak::osmason::init::dns::leases {

class endpointCache {
 public:
  void Add(const std::string& ip, const std::string& name, base::Time deadline);
  // The name given with the address's latest deadline; empty when not cached.
  std::string LookupName(const std::string& ip);
  // Drops every address whose latest deadline lies before now; returns them in deadline order.
  std::vector<std::string> Expire(base::Time now);
  // Returns once the earliest deadline is reached or ctx ends.
  void Wait(const base::Context& ctx);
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
  std::condition_variable cv_;
  uint64_t wakeups_ = 0;  // counts the signals to sleepers
};

}  // namespace norvak::osmason::init::dns::leases
