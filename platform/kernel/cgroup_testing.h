// For tests: a cgroup v2 folder of the test's own, below the first cgroup v2 mount of this
// machine, removed again (its processes moved back to the mount's root) when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"

namespace norvak::platform::kernel::testing {

// The first cgroup v2 mount point, or "" when there is none.
inline std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    auto dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 8, "cgroup2 ") == 0) return point;
  }
  return "";
}

class TestCgroup {
 public:
  // name: a word that tells the test; the folder's name adds the process ID.
  explicit TestCgroup(const std::string& name) {
    mount_ = Cgroup2Mount();
    if (mount_.empty()) return;
    path_ = base::Sprintf("%s/norvak-test-%s-%d", mount_, name, ::getpid());
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~TestCgroup() {
    if (path_.empty()) return;
    RemoveTree(path_);
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  // "" when this machine has no cgroup v2 mount the test could use.
  const std::string& Path() const { return path_; }
  // Makes a child folder; returns its path.
  std::string Child(const std::string& rel) const {
    std::string p = path_;
    std::istringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
      p += "/" + part;
      ::mkdir(p.c_str(), 0755);
    }
    return p;
  }

 private:
  // Children first, as a cgroup folder goes only when it has no processes and no children.
  void RemoveTree(const std::string& dir) {
    std::vector<std::string> dirs{dir};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) dirs.push_back(it->path().string());
    }
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& d : dirs) {
      std::ifstream procs(d + "/cgroup.procs");
      std::string pid;
      while (procs >> pid) std::ofstream(mount_ + "/cgroup.procs") << pid;
      ::rmdir(d.c_str());
    }
  }
  std::string mount_, path_;
};

}  // namespace norvak::platform::kernel::testing
