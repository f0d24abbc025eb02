// Merges bursts of strobes into single, delayed signals: each strobe postpones the signal
// by the period, and at most one signal waits for the consumer.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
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

  // Returns once the coalescing task took the strobe, or at once after Terminate.
  void Strobe();
  base::Channel<Signal>& Signals() { return signals_; }
  void Terminate();

 private:
  void Run();
  base::Duration period_;
  base::Channel<Signal> strobes_{0};
  base::Channel<Signal> signals_{1};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task run_;
};

}  // namespace norvak::sync::state
