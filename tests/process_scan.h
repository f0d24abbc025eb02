// Small helpers of the tests that run corehost as separate processes: reading files that
// another process writes, awaiting what it brings about, and finding its processes.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testmain/wait.h"

namespace norvak::e2e {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a condition that another process brings about; false after `limit`. Such a
// condition is often asked of that process (a request, a whole log read): dozens of tests
// polling every few milliseconds would slow down what they wait for.
template <typename F>
bool await(F done, std::chrono::seconds limit = std::chrono::minutes(1)) {
  return testmain::WaitUntil(done, limit, std::chrono::milliseconds(100));
}

// Installs a program under a path of its own, as a hard link or else a copy: processes started
// from it show that path as their executable, apart from those of every other installation.
inline void installProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to, ec);
}

// The processes of `program` that carry `marker` in their environment (a test's folder).
inline std::vector<pid_t> processesOf(const std::string& program, const std::string& marker) {
  std::vector<pid_t> out;
  const std::string want = std::filesystem::canonical(program).string();
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::error_code ec;
    if (std::filesystem::read_symlink(dir + "/exe", ec).string() != want) continue;
    if (readFile(dir + "/environ").find(marker) != std::string::npos) out.push_back(std::stoi(e->d_name));
  }
  if (proc) ::closedir(proc);
  return out;
}

// Every process that carries `marker` in its environment, whatever it runs: also a child
// that was forked but has not yet started its own program when its parent died.
inline std::vector<pid_t> processesMarked(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = std::stoi(e->d_name);
    if (pid == ::getpid()) continue;
    if (readFile(std::string("/proc/") + e->d_name + "/environ").find(marker) != std::string::npos) out.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return out;
}

}  // namespace norvak::e2e
