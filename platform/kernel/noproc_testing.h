// Runs a test's body in a child process that sees no /proc, as init does when a WSL
// distribution starts it: the child gets a mount namespace of its own with an empty tmpfs
// over /proc, so nothing of the test's process or this host changes.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace norvak::platform::kernel {

// The body's exit status (0 for success); 100 and above when the child could not be set up:
// 100 without the rights to make a mount namespace (the caller skips), 101 when /proc stayed.
inline int RunWithoutProc(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return 102;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(100);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) _exit(100);
    struct stat st {};
    if (::stat("/proc/self", &st) == 0) _exit(101);
    _exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 102;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace norvak::platform::kernel
