// Re-reads the Windows proxy configuration when the user changes it while the backend runs.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"

namespace norvak::corehost::systemproxy::systemproxieswatcher {

class watcher {
 public:
  explicit watcher(std::shared_ptr<proxyManager> m, base::Duration settle = std::chrono::seconds(5))
      : m_(std::move(m)), settle_(settle) {}
  // Watches until ctx ends or the watch fails.
  void Start(const base::Context& ctx);

 private:
  std::shared_ptr<proxyManager> m_;
  // A change is read this long after it was seen, so that a burst of writes is read once.
  base::Duration settle_;
};

// Runs the process manager's watcher as a task of the process until ctx ends.
void StartInBackground(const base::Context& ctx);

}  // namespace norvak::corehost::systemproxy::systemproxieswatcher
