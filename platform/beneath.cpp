#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace norvak::platform {

namespace {

int Open2(int dirfd, const std::string& rel, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  // Builds and package managers rename all the time; a few hundred tries outlast any burst.
  constexpr int kTries = 256;
  for (int tries = 1;; tries++) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || tries == kTries) return fd;
  }
}

}  // namespace

int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode, uint64_t resolve) {
  return Open2(dirfd, rel, flags, mode, RESOLVE_BENEATH | resolve);
}

int OpenInRoot(int dirfd, const std::string& rel, int flags, mode_t mode) {
  return Open2(dirfd, rel, flags, mode, RESOLVE_IN_ROOT);
}

}  // namespace norvak::platform
