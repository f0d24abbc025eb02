#include "platform/fdtable.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace norvak::platform {

void ReserveFileDescriptors(int n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < static_cast<rlim_t>(n)) {
    n = static_cast<int>(rl.rlim_cur);
  }
  if (n <= 64) return;  // the table's first size
  // Any descriptor serves as the original: an eventfd needs no file system, which init has not
  // mounted yet when it starts.
  const int probe = ::eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return;  // the table keeps growing on demand
  const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, n - 1);
  if (high >= 0) ::close(high);
  ::close(probe);
}

}  // namespace norvak::platform
