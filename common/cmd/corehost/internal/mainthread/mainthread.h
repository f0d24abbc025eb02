// Keeps the process's first thread for work that must run there (the application loop of a
// windowing system) while the backend runs on another thread.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace norvak::corehost::mainthread {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues fn for the main thread; blocks only while another function already waits.
  virtual void Go(std::function<void()> fn) = 0;
  // Runs fn on a task of its own while the calling thread runs the queued functions, one
  // after another; returns fn's error once fn returns (functions still queued are dropped).
  virtual base::Error Run(std::function<base::Error()> fn) = 0;
  // Runs fn on the main thread and returns its error.
  virtual base::Error Wait(std::function<base::Error()> fn) = 0;
};

// The one runner of the process; a second one stops the process with "only one mainthread
// instance can be created".
std::shared_ptr<MainThread> New();

}  // namespace norvak::corehost::mainthread
