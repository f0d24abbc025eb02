// A test that waits for something to happen waits for that, not for a span of time: a
// fixed pause is either too short on a loaded machine or wasted on an idle one. Where the
// code under test offers no notification, the test polls its predicate with short pauses,
// bounded so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace norvak::testmain {

// True as soon as done() holds; false if it still does not after `bound`.
template <class Pred>
[[nodiscard]] bool WaitUntil(Pred&& done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace norvak::testmain
