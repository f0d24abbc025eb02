// The VM's cgroups: one under the launcher's own cgroup of every hierarchy.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <sstream>

#include "base/strings.h"
#include "platform/localvm/localvm.h"

namespace norvak::platform::localvm {
namespace {

// The super options of a cgroup mount without the generic ones: what names the hierarchy.
std::string HierarchyKey(std::string_view super_options) {
  // The sort makes the key independent of order, so the mount's "rw,cpuacct,cpu" and the process's
  // "cpu,cpuacct" both give "cpu,cpuacct".
  std::vector<std::string> keep;
  for (auto& opt : base::Split(super_options, ",")) {
    if (opt == "rw" || opt == "ro" || opt.empty()) continue;
    keep.push_back(opt);
  }
  std::sort(keep.begin(), keep.end());
  return base::Join(keep, ",");
}

// root is the folder of the hierarchy that the mount shows, and point is where it appears in this
// mount namespace.
struct Mount {
  std::string root, point, fstype, key;
};

std::vector<Mount> CgroupMounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - fstype source super
    auto dash = line.find(" - ");
    // The number of optional fields varies, so fields are counted separately from each side of the
    // dash.
    if (dash == std::string::npos) continue;
    auto head = base::Fields(std::string_view(line).substr(0, dash));
    auto tail = base::Fields(std::string_view(line).substr(dash + 3));
    if (head.size() < 5 || tail.size() < 3) continue;
    if (tail[0] != "cgroup" && tail[0] != "cgroup2") continue;
    out.push_back({head[3], head[4], tail[0], tail[0] == "cgroup2" ? "" : HierarchyKey(tail[2])});
  }
  return out;
}

}  // namespace

// Pairs each line of the process's cgroup list with a mount that shows its folder. BuildPlan later
// mounts by Name and Options, while Launch creates the VM's cgroup under Dir.
base::Result<std::vector<Hierarchy>> OwnHierarchies() {
  auto mounts = CgroupMounts();
  std::ifstream in("/proc/self/cgroup");
  if (!in) return base::PathErrno("open", "/proc/self/cgroup", errno);
  std::vector<Hierarchy> out;
  std::string line;
  while (std::getline(in, line)) {
    // id:controllers:path
    auto a = line.find(':');
    // Only the first two colons split the line, so a path may contain more of them.
    auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    // The unified hierarchy's line looks like "0::/path": id 0 and no controllers.
    bool v2 = line.substr(0, a) == "0" && controllers.empty();
    std::string key = v2 ? "" : HierarchyKey(controllers);
    const Mount* found = nullptr;
    for (auto& m : mounts) {
      if ((v2 && m.fstype == "cgroup2") || (!v2 && m.fstype == "cgroup" && m.key == key)) {
        // The mount must show the folder this process is in.
        if (m.root == "/" || path == m.root || base::HasPrefix(path, m.root + "/")) {
          found = &m;
          break;
        }
      }
    }
    if (!found) continue;  // a hierarchy this machine does not mount: nothing to place the VM in
    Hierarchy h;
    h.V2 = v2;
    auto slash = found->point.rfind('/');
    h.Name = found->point.substr(slash + 1);
    // A named hierarchy has no controller, which the mount options must say: "name=x" becomes
    // "none,name=x".
    if (!v2) h.Options = base::HasPrefix(controllers, "name=") ? "none," + controllers : controllers;
    // With root "/a", path "/a/b" and point "/sys/fs/cgroup/cpu", rel is "/b" and Dir
    // "/sys/fs/cgroup/cpu/b". When path equals root, Dir is the mount point itself.
    std::string rel = found->root == "/" ? path : path.substr(found->root.size());
    h.Dir = found->point + (rel == "/" ? "" : rel);
    out.push_back(std::move(h));
  }
  if (out.empty()) return base::Error::New("no cgroup hierarchy is mounted");
  return out;
}

// Includes the processes of nested cgroups. A folder that cannot be read counts as empty, and the
// list is a snapshot, which is why Kill asks again until nothing is left.
std::vector<pid_t> CgroupProcesses(const std::string& dir) {
  std::vector<pid_t> out;
  {
    std::ifstream in(dir + "/cgroup.procs");
    pid_t p;
    while (in >> p) out.push_back(p);
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    auto sub = CgroupProcesses(dir + "/" + e->d_name);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  closedir(d);
  return out;
}

// Works depth first, as rmdir refuses a cgroup that still has children. The control files need no
// unlinking: they go with their folder. A folder already gone is a success, so Cleanup can repeat
// the call while tasks exit.
base::Error RemoveCgroupTree(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return base::PathErrno("open", dir, errno);
  }
  // Collecting the names first lets the folder be closed before the recursion, so depth costs no
  // descriptors.
  std::vector<std::string> subs;
  while (auto* e = readdir(d)) {
    if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::vector<base::Error> errs;
  for (auto& s : subs) errs.push_back(RemoveCgroupTree(s));
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT) errs.push_back(base::PathErrno("remove", dir, errno));
  return base::Join(std::move(errs));
}

}  // namespace norvak::platform::localvm
