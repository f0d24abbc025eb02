// Merges bursts of strobes into single, delayed signals: each strobe postpones the signal
// by the period, and at most one signal waits for the consumer. The delay is a timer of the
// event loop: a coalescer holds no thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/loop.h"
#include "base/time.h"

namespace norvak::sync::state {

struct Signal {};

class Coalescer {
 public:
  // A negative period counts as 0 (every strobe signals at once).
  explicit Coalescer(base::Duration period);
  ~Coalescer() { Terminate(); }
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Never waits; does nothing after Terminate.
  void Strobe();
  base::Channel<Signal>& Signals() { return signals_; }
  void Terminate();

 private:
  // Under mu_.
  void aim(base::Duration d);
  void fire();

  const base::Duration period_;
  base::Channel<Signal> signals_{1};
  std::mutex mu_;
  bool armed_ = false;
  bool terminated_ = false;
  std::chrono::steady_clock::time_point deadline_;
  base::LoopRegistration timer_;
};

}  // namespace norvak::sync::state
