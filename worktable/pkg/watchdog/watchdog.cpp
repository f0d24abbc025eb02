/*
 * Start checks the handshake before it returns, then hands the same fd to a task that drains it
 * until the input ends, so fd has to stay open for as long as that task runs.
 */
#include "worktable/pkg/watchdog/watchdog.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/pkg/watchdog/watchdog.h"

namespace norvak::worktable::watchdog {

namespace {

// A read that a signal interrupted is tried again; 0 at the end of input or on a failure.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? 0 : got;
  }
}

}  // namespace

base::Error Start(int fd, std::shared_ptr<StopQueue> stop, base::Task* watcher) {
  constexpr size_t n = ::norvak::watchdog::kHandshake.size();
  std::string got(n, '\0');
  for (size_t have = 0; have < n;) {
    // Asking only for the missing bytes leaves whatever follows the handshake to the watcher.
    ssize_t r = readSome(fd, got.data() + have, n - have);
    if (r == 0) return base::Error::New("Failed to read watchdog handshake");
    have += static_cast<size_t>(r);
  }
  if (got != ::norvak::watchdog::kHandshake) return base::Error::New("Watchdog handshake failed");
  *watcher = base::Task("watchdog", [fd, stop] {
    char buf[n];
    while (readSome(fd, buf, sizeof buf) > 0) {
    }
    // The value goes in before the close, so a receiver gets true first and then finds the queue
    // closed.
    stop->TrySend(true);
    stop->Close();
  });
  return {};
}

}  // namespace norvak::worktable::watchdog
