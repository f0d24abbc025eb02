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

// How often the event loop's thread has gone to sleep and been woken so far, -1 when it is not
// running: what a test reads before and after work that should not wake it. With `asleep`, read
// once the thread sleeps (within the wait's bound): a wake-up counts only as it goes back to sleep.
inline long LoopThreadWakeups(bool asleep = false) {
  std::filesystem::path loop;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "event loop") loop = it->path();
  }
  if (loop.empty()) return -1;
  long found = -1;
  (void)WaitUntil([&] {
    std::ifstream status(loop / "status");
    bool sleeping = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) sleeping = line.find('S') != std::string::npos;
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) found = std::stol(line.substr(line.find(':') + 1));
    }
    return !asleep || sleeping;
  });
  return found;
}

}  // namespace norvak::testmain
