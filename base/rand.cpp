#include "base/rand.h"

#include <memory>
#include <random>

namespace norvak::base {

int64_t RandomInt63() {
  // On the heap: a generator held in thread-local storage would take its 2.5 KiB on every
  // thread of the process, most of which never ask for a number.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return static_cast<int64_t>((*rng)() >> 1);
}

}  // namespace norvak::base
