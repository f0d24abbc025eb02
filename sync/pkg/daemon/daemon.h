// The engine daemon's files: its folder below the data directory and the lock that lets one
// daemon at a time own the data directory.
#pragma once

#include <string>

#include "base/result.h"

namespace norvak::sync::daemon {

// A path in the daemon folder (made 0700 when missing).
base::Result<std::string> subpath(const std::string& name);

class Lock {
 public:
  explicit Lock(int fd) : fd_(fd) {}
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  base::Error Release();

 private:
  int fd_;
};

// Never waits: a lock held by another handle (of this process or another) fails at once.
base::Result<std::unique_ptr<Lock>> AcquireLock();

}  // namespace norvak::sync::daemon
