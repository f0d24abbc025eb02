// For tests that take every free descriptor away from the process for a moment (to see an
// accept run out and retry). The sanitizers check an object's type with the help of a pipe the
// first time they meet the type at a call, and report a false fault where no pipe can be made;
// what the process's pool does when several workers go idle at once (they queue as followers
// behind the one that leads) must therefore be met before the window, not first inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/loop.h"
#include "base/testmain/wait.h"

namespace norvak::testmain {

// Keeps `together` workers of the pool busy at once, then lets them all go idle together.
inline void WarmThePoolsIdleWorkers(int together = 4) {
  std::atomic<int> started = 0;
  std::atomic<bool> go = false;
  std::vector<base::LoopRegistration> posted;
  for (int i = 0; i < together; ++i) {
    posted.push_back(base::EventLoop::Process().Post("warm-up", [&] {
      started++;
      (void)WaitUntil([&] { return go.load(); }, std::chrono::seconds(10));
    }));
  }
  (void)WaitUntil([&] { return started.load() == together; }, std::chrono::seconds(10));
  go = true;
  posted.clear();  // each reset waits for its job to return
  // The workers queue as idle right after their jobs return; nothing tells when, and nothing
  // depends on it but the warm-up itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace norvak::testmain
