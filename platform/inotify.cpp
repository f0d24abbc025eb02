#include "platform/inotify.h"

#include <unistd.h>

#include "base/pool_group.h"

namespace norvak::platform {

void CloseWatcherLater(int fd) {
  if (fd < 0) return;
  // A worker of the loop's pool waits out the close, not a thread started for it. The group
  // lives as long as the process: a close still under way at exit is the kernel's to finish.
  static auto* closers = new base::PoolGroup;
  closers->Go("closing a watcher", [fd] { ::close(fd); });
}

}  // namespace norvak::platform
