// For tests against the running kernel: a BPF file system of the test's own, a network
// namespace for the calling thread, a child process placed in a cgroup, and the programs a
// cgroup holds. Each undoes what it made when it goes.
#pragma once

#include <bpf/bpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace norvak::platform::ebpf::testing {

// A BPF file system mounted on a temporary folder; "" when it cannot be mounted here.
class TestBPFFS {
 public:
  TestBPFFS() {
    char tmpl[] = "/tmp/norvak-bpffs-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    if (::mount("bpf", tmpl, "bpf", 0, "mode=0700") != 0) {
      ::rmdir(tmpl);
      return;
    }
    path_ = tmpl;
  }
  ~TestBPFFS() {
    if (path_.empty()) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  TestBPFFS(const TestBPFFS&) = delete;
  TestBPFFS& operator=(const TestBPFFS&) = delete;
  const std::string& Path() const { return path_; }
  // Every file left in it, relative to its root, but for the file system's own ("*.debug").
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) || it->path().extension() == ".debug") continue;
      out.push_back(std::filesystem::relative(it->path(), path_).string());
    }
    return out;
  }

 private:
  std::string path_;
};

// Moves the calling thread into a new network namespace with its loopback up, and back when
// it goes. Sockets opened meanwhile stay in the new namespace; so do children forked from
// this thread.
class TestNetns {
 public:
  TestNetns() {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    ok_ = s >= 0 && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
  }
  ~TestNetns() {
    if (old_ >= 0) {
      (void)::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

// Runs child in a forked process placed in cgroup first; returns its exit status, or -1
// when it did not exit normally. child must keep to system calls, as the fork copies one
// thread of a process that has many.
template <typename Fn>
int InCgroup(const std::string& cgroup, Fn child) {
  std::string procs = cgroup + "/cgroup.procs";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(procs.c_str(), O_WRONLY);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
    ::close(fd);
    ::_exit(child());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv (searched in PATH, its output dropped) in cgroup; its exit status.
inline int RunInCgroup(const std::string& cgroup, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return InCgroup(cgroup, [&] {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    return 127;
  });
}

// How many programs the cgroup holds at attach type (BPF_*); -1 when it cannot be asked.
inline int ProgramsAttached(const std::string& cgroup, int attach_type) {
  int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t ids[64], count = 64, flags = 0;
  int rc = bpf_prog_query(fd, static_cast<bpf_attach_type>(attach_type), 0, &flags, ids, &count);
  ::close(fd);
  return rc < 0 ? -1 : static_cast<int>(count);
}

}  // namespace norvak::platform::ebpf::testing
