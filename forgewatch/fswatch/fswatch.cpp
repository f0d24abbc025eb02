/*
 * Turns the kernel's inotify records into callbacks with a path and a kind of change. New opens
 * the descriptors and starts one thread; run waits there for file events or the stop signal, and
 * the destructor raises that signal and joins. Add may be called while the thread runs, so the map
 * from watch descriptor to folder is guarded by a mutex.
 */
#include "forgewatch/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace norvak::forgewatch::fswatch {

base::Result<std::unique_ptr<Watcher>> Watcher::New(std::function<void(const Event&)> onEvent,
                                                    std::function<void(const base::Error&)> onError) {
  std::unique_ptr<Watcher> w(new Watcher());
  w->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // On an early return the destructor still runs: descriptors at -1 are not closed, and a thread
  // that never started is not joined.
  if (w->fd_ < 0) return base::Errno(errno).Wrap("inotify");
  w->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_ < 0) return base::Errno(errno).Wrap("eventfd");
  w->onEvent_ = std::move(onEvent);
  w->onError_ = std::move(onError);
  // Started last, because run uses both descriptors and both callbacks without further checks.
  w->task_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

// The descriptors are closed only after the join, since run still polls them until then. It must
// not run inside a callback: the watcher's thread cannot join itself.
Watcher::~Watcher() {
  if (task_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    task_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stop_ >= 0) ::close(stop_);
}

base::Error Watcher::Add(const std::string& folder) {
  const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                     IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
  if (wd < 0) return base::PathErrno("watch", folder, errno);
  std::lock_guard l(mu_);
  // Adding the same folder again yields the same descriptor, so the entry is replaced, not
  // doubled.
  folders_[wd] = folder;
  return {};
}

void Watcher::run() {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      onError_(base::Errno(errno).Wrap("waiting for file events"));
      return;
    }
    // Stop is checked before reading, so events still queued in the kernel are dropped at
    // shutdown.
    if (fds[1].revents) return;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      // Neither case is a failure: there was nothing to read or a signal interrupted the call, so
      // the loop waits again.
      if (errno == EAGAIN || errno == EINTR) continue;
      onError_(base::Errno(errno).Wrap("reading file events"));
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
      // Records vary in length with the name that follows them. The offset moves on first, so that
      // each continue below reaches the next record.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // An overflow record belongs to no watch, so it has to be handled before the folder lookup,
      // which would silently skip it.
      if (e->mask & IN_Q_OVERFLOW) {
        onError_(base::Error::New("file events overflowed"));
        continue;
      }
      std::string folder;
      {
        std::lock_guard l(mu_);
        auto it = folders_.find(e->wd);
        if (it == folders_.end()) continue;
        // Copied so that the lock is released before the callback, which may then call Add without
        // a deadlock.
        folder = it->second;
      }
      // Stays in place when none of the masks below match, as for an attribute change.
      Op op = Op::Chmod;
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
        op = Op::Create;  // a file renamed into place is new under its name
      } else if (e->mask & IN_MODIFY) {
        op = Op::Write;
      } else if (e->mask & IN_DELETE) {
        op = Op::Remove;
      } else if (e->mask & IN_MOVED_FROM) {
        op = Op::Rename;
      }
      // Without a name the event concerns the watched folder itself, so its own path is reported.
      onEvent_({e->len ? folder + "/" + e->name : folder, op});
    }
  }
}

}  // namespace norvak::forgewatch::fswatch
