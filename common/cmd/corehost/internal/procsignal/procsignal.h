// A context that ends when the process receives SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"

namespace norvak::corehost::procsignal {

// Blocks SIGINT and SIGTERM in the calling thread, which every thread started later
// inherits (child programs get their mask reset), and watches them from the event loop. Call
// it before the process starts other threads.
class Watch {
 public:
  // Derives the context from parent with the value `stage` under the stage key; onSignal
  // hears the signal's number on a worker of the loop just before the context ends.
  Watch(const base::Context& parent, const char* stage, std::function<void(int)> onSignal = {});
  // Stops watching; the signals stay blocked, so a late one is not fatal.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const base::Context& context() const { return ctx_; }
  // The number of the signal that ended the context, or 0.
  int received() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  base::Context ctx_;
};

// Blocks SIGINT and SIGTERM in the calling thread; the first thing a program does, so that no
// thread it starts can take them and end the process unordered.
void BlockStopSignals();

// The key under which each stage's context carries its stage name.
const void* StageKey();

}  // namespace norvak::corehost::procsignal
