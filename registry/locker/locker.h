// Mutual exclusion per name: the table holds a name only while someone holds or waits for it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace norvak::registry::locker {

extern const base::Error ErrNoSuchLock;

class Locker {
 public:
  void Lock(const std::string& name);
  // Only by the caller that holds the name.
  base::Error Unlock(const std::string& name);
  // Names held or awaited, and the callers waiting for one name (-1: not in the table); for tests.
  size_t Size() const;
  int32_t Waiters(const std::string& name) const;

 private:
  struct lockCtr {
    std::mutex mu;
    std::atomic<int32_t> waiters{0};
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<lockCtr>> locks_;
};

}  // namespace norvak::registry::locker
