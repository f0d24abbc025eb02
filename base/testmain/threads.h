// The threads of this process by name, for tests that check what waits on a thread and what
// waits as a registration of the event loop.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace norvak::testmain
