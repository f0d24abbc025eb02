// A one-shot flag that any task may set and read.
#pragma once

#include <atomic>

namespace norvak::sync::state {

class Marker {
 public:
  void Mark() { marked_.store(true, std::memory_order_release); }
  bool Marked() const { return marked_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> marked_{false};
};

}  // namespace norvak::sync::state
