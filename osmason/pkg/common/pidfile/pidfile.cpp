#include "osmason/pkg/common/pidfile/pidfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atoi.h"
#include "base/format.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::common::pidfile {
namespace {

// The C library's declarations of these two lack C linkage in C++ (glibc 2.36).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

base::Error Write(std::string_view path, pid_t pid) {
  return platform::atomicwriter::WriteFile(path, std::to_string(pid), 0644);
}

base::Result<pid_t> Parse(std::string_view text) { return base::Atoi<pid_t>(text); }

bool Runs(pid_t pid, std::string_view exe) {
  if (pid <= 0) return false;
  const std::string want = exe.empty() ? std::string("/proc/self/exe") : std::string(exe);
  struct stat a {}, b {};
  // The link of a process that ended (a zombie too) leads nowhere.
  if (::stat(base::Sprintf("/proc/%d/exe", pid).c_str(), &a) != 0) return false;
  if (::stat(want.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<bool> Signal(pid_t pid, int sig, std::string_view exe) {
  if (pid <= 0) return false;
  // Held from before the check: a pid reused after it cannot be reached through the pidfd.
  const int fd = pidfdOpen(pid);
  if (fd < 0) {
    if (errno == ESRCH) return false;
    return base::Wrap(base::Errno(errno), "pidfd_open");
  }
  bool sent = false;
  base::Error err;
  if (Runs(pid, exe)) {
    if (pidfdSendSignal(fd, sig) == 0) {
      sent = true;
    } else if (errno != ESRCH) {
      err = base::Errno(errno);
    }
  }
  ::close(fd);
  if (err) return err;
  return sent;
}

}  // namespace norvak::osmason::common::pidfile
