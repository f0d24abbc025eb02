// File-system change watchers (inotify) as the waiting dials use them.
#pragma once

namespace norvak::platform {

// Closes an inotify descriptor on a worker of the event loop's pool. Closing one that holds
// watches waits for the kernel to release them, a grace period of some 15-20 ms on these
// machines; a dial that waited for its socket with a watcher would otherwise make its first
// request wait that long. The descriptor is the worker's from here on.
void CloseWatcherLater(int fd);

}  // namespace norvak::platform
