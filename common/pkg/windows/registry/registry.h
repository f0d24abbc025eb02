// Watches a key under HKEY_CURRENT_USER, with its subtree, and calls a function after each
// change of a value there until it is stopped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"

namespace norvak::windows::registry {

// Carries the watch's final error (or none), then is closed.
using WatchResult = std::shared_ptr<base::Channel<base::Error>>;

class RegistryKeyWatcher {
 public:
  virtual ~RegistryKeyWatcher() = default;
  // Ends the current watch, if any, and waits for a callback in progress.
  virtual void Stop() = 0;
  // Starts watching; returns once the watch runs. The callback runs in the watch's task,
  // one call at a time, after each change.
  virtual base::Result<WatchResult> Watch(const base::Context& ctx, std::function<void()> callback) = 0;
};

// A watcher of keyName (relative to HKEY_CURRENT_USER, backslashes between key names).
std::shared_ptr<RegistryKeyWatcher> NewRegistryKeyWatcher(std::string keyName);

}  // namespace norvak::windows::registry
