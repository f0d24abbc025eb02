// A test that waits for something to happen waits for that, not for a span of time: a
// fixed pause is either too short on a loaded machine or wasted on an idle one. Where the
// code under test offers no notification, the test polls its predicate with short pauses,
// bounded so that a fault fails the test instead of hanging it.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace norvak::testmain {

// True as soon as done() holds; false if it still does not after `bound`. The pause between
// polls starts at 2 ms and doubles up to `longestPause`: a predicate that asks another process
// (a request, a program started to ask) should not keep a loaded machine busy answering it.
template <class Pred>
[[nodiscard]] bool WaitUntil(Pred&& done, std::chrono::milliseconds bound = std::chrono::seconds(60),
                             std::chrono::milliseconds longestPause = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::max(longestPause, std::chrono::milliseconds(2)));
  }
  return true;
}

// Whether the child has exited, without reaping it: its Wait still reports how it ended. For a
// test that expects the code under test to end a child, so that a child left running fails the
// test within the bound instead of holding its Wait for ever.
inline bool ChildExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace norvak::testmain
