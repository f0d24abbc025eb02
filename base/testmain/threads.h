// The threads of this process by name, for tests that check what waits on a thread and what
// waits as a registration of the event loop.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testmain/wait.h"

namespace norvak::testmain {

// The names of this process's threads that start with one of prefixes (names are cut at 15
// characters).
inline std::vector<std::string> ThreadsNamed(const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (const auto& p : prefixes) {
      if (name.rfind(p.substr(0, 15), 0) == 0) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

// The names of this process's threads but the event loop's own and its workers between jobs,
// read in one pass: a count of all less a count of the loop's, read one after the other, can
// see a worker start or take back its name in between and come out one short, and a figure
// taken before a test's work then holds it to one thread fewer than it had.
inline std::vector<std::string> ThreadsBesideTheLoop() {
  std::vector<std::string> found;
  for (auto& name : ThreadsNamed({""})) {
    if (name.rfind("loop worker", 0) == 0 || name.rfind("event loop", 0) == 0) continue;
    found.push_back(std::move(name));
  }
  return found;
}

// Waits until no thread's name starts with one of prefixes: empty once none does, else the
// names of those still there when the wait gave up, for the failure's message.
inline std::string AwaitThreadsGone(const std::vector<std::string>& prefixes) {
  std::vector<std::string> left;
  (void)WaitUntil([&] {
    left = ThreadsNamed(prefixes);
    return left.empty();
  });
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  return names;
}

}  // namespace norvak::testmain
