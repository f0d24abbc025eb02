// worktable's side of the watchdog pipe: the handshake first, then the end of the input, which
// tells worktable that corehost has gone.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "base/task.h"

namespace norvak::worktable::watchdog {

// One signal, then closed; one slot, so the watcher never blocks on it.
using StopQueue = base::Channel<bool>;

// Reads the handshake from fd and, when it is the expected text, starts the task (into
// *watcher) that reads on until the input ends and then signals stop.
[[nodiscard]] base::Error Start(int fd, std::shared_ptr<StopQueue> stop, base::Task* watcher);

}  // namespace norvak::worktable::watchdog
