#include "platform/inotify.h"

#include <unistd.h>

#include "base/task.h"

namespace norvak::platform {

void CloseWatcherLater(int fd) {
  if (fd < 0) return;
  base::ProcessTasks().Go("closing a watcher", [fd](const base::Context&) { ::close(fd); });
}

}  // namespace norvak::platform
