#include "common/pkg/waitdial/waitdial.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "platform/filepath.h"
#include "platform/inotify.h"

namespace norvak::waitdial {
namespace {

// A bound socket that does not listen yet refuses, and its listening changes nothing the
// folder's watch sees: after a refusal the next attempt also comes after this pause.
constexpr int kRefusedRetryMillis = 100;

bool notYet(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ECONNREFUSED;
}

// Empties the watch's queue: any event is only a reason to look again.
base::Error drain(int fd) {
  alignas(inotify_event) char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) return base::Error::New("watcher closed");
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return base::Errno(errno);
  }
}

}  // namespace

base::Error detail::Wait(const base::Context& ctx, const std::string& socket_path,
                         const std::function<base::Error()>& attempt, const Options& options) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Errno(errno);
  struct Closer {
    int fd;
    ~Closer() { platform::CloseWatcherLater(fd); }
  } closer{fd};
  const std::string dir = platform::Dir(socket_path);
  if (auto err = platform::MkdirAll(dir, 0755)) return err;
  constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) return base::PathErrno("watch", dir, errno);

  const base::Time start = base::Now();
  // The first wait is reported at once.
  base::Time lastMessage = start - std::chrono::hours(1);
  while (true) {
    base::Error err = attempt();
    if (!err) {
      if (options.connected) options.connected(base::Now() - start);
      return {};
    }
    if (auto done = ctx.Err()) return done;
    if (base::Now() - lastMessage > std::chrono::seconds(1)) {
      if (options.waiting) options.waiting();
      lastMessage = base::Now();
    }
    if (!notYet(err)) return base::Errorf("dialing %s: %w", options.name.empty() ? socket_path : options.name, err);
    const bool refused = options.pauseAfterRefusal && base::ErrnoOf(err) == ECONNREFUSED;
    pollfd fds[2] = {{ctx.DoneFd(), POLLIN, 0}, {fd, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 2, refused ? kRefusedRetryMillis : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return base::Errno(errno);
    if (ctx.IsDone()) return ctx.Err();
    if (fds[1].revents != 0) {
      if (auto werr = drain(fd)) return werr;
    }
  }
}

}  // namespace norvak::waitdial
