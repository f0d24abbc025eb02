/*
 * Turns inotify notifications for one folder into batches that map paths to file details, or to
 * nothing for entries that are gone. One task reads the kernel's queue and passes on the names;
 * the other sends a first listing, then gathers names, looks each entry up afresh and sends the
 * result. They meet in the notes channel and share one context, whose cancellation ends both. A
 * consumer must receive from both the events and the errors, because an error waits until it is
 * taken.
 */
#include "osmason/pkg/common/container-filesystem/watcher/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::containerfs::watcher {
namespace {

using namespace std::chrono_literals;
constexpr auto kQuiet = 200ms;
constexpr auto kMaxGather = 800ms;
constexpr uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
    IN_MOVE_SELF;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("container-filesystem"));
  return *log;
}

// Cuts the mask off: with the mask "/proc/7/root", the path "/proc/7/root/etc/hosts" becomes
// "/etc/hosts", and the mask itself "/".
std::string relative(const std::string& mask, const std::string& p) {
  if (p == mask) return "/";
  if (p.starts_with(mask)) return p.substr(mask.size());
  return p;
}

// The entry name of dirfd as a FileInfo, never following a final link; none when it is gone.
base::Result<std::optional<FileInfo>> infoOf(int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    if (errno == EACCES || errno == EPERM) return std::optional<FileInfo>(FileInfo{name, 0, 0, "", ""});
    return base::PathErrno("lstat", path, errno);
  }
  FileInfo f;
  f.Name = name;
  f.Size = st.st_size;
  f.Mode = datastructures::FileMode(st.st_mode);
  f.MTime = datastructures::LocalRFC3339(st.st_mtim.tv_sec);
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) {
      Log().Errorf("resolving symlink %s: %v", path, base::PathErrno("readlink", path, errno));
    } else {
      target.resize(static_cast<size_t>(n));
      f.LinkTarget = std::move(target);
    }
  }
  return std::optional<FileInfo>(std::move(f));
}

class watcher : public Watcher {
 public:
  watcher(std::string path, std::string mask, FolderOpener open, int inotify)
      : path_(std::move(path)), mask_(std::move(mask)), open_(std::move(open)), inotify_(inotify) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // The tasks use the context and the channels at once, so they start only after those members
    // are set.
    reader_ = base::Task("watcher notifications", [this] { readNotifications(); });
    task_ = base::Task("watcher", [this] { run(); });
  }
  ~watcher() override { Stop().IgnoreError(); }  // a destructor has nobody to tell

  base::Channel<Batch>& Events() override { return events_; }
  base::Channel<base::Error>& Errors() override { return errors_; }

  base::Error Stop() override {
    // The lock makes a second caller wait until the first has finished. It then gets no error, and
    // nothing is joined or closed twice.
    std::lock_guard l(stopM_);
    if (stopped_) return {};
    stopped_ = true;
    // Every wait of both tasks, an error waiting for a reader included, ends with this.
    cancel_();
    reader_.Join();
    task_.Join();
    base::Error result;
    // The close has to come last: until both tasks are joined, one may still poll the descriptor
    // and the other add a watch to it.
    if (::close(inotify_) != 0) result = base::Errorf("closing notifications: %w", base::Errno(errno));
    return result;
  }

 private:
  // Fails only once the watcher stops, when nobody reads its errors any more.
  void sendError(base::Error err) { errors_.Send(std::move(err), ctx_).IgnoreError(); }

  // The facility's half: every notification as the path it names, until the watch ends.
  void readNotifications() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {ctx_.DoneFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sendError(base::Errorf("polling notifications: %w", base::Errno(errno)));
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(inotify_, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        sendError(base::Errorf("reading notifications: %w", base::Errno(errno)));
        break;
      }
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        // Advances before the flags are looked at, so that each continue below moves on to the
        // next event. An event about the folder itself has a len of 0.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          sendError(base::Errorf("notification queue overflow"));
          continue;
        }
        if (e->mask & IN_IGNORED) continue;
        std::string name = e->len ? std::string(e->name) : std::string();
        // Send fails once the context has ended. The break leaves just this inner loop; the next
        // poll then sees the stop and ends the outer one.
        if (notes_.Send(name.empty() ? path_ : path_ + "/" + name, ctx_)) break;
      }
    }
    notes_.Close();
  }

  // Runs the opener on every call, so a folder removed or replaced since the last one is noticed.
  // Reopening "." applies the flags the caller needs, as an O_PATH descriptor cannot be listed.
  // The caller closes the result.
  base::Result<int> openFolder(int flags) {
    int fd = open_();
    if (fd < 0) return base::PathErrno("open", path_, errno);
    int dup = ::openat(fd, ".", flags | O_DIRECTORY | O_CLOEXEC);
    int code = errno;
    ::close(fd);
    if (dup < 0) return base::PathErrno("open", path_, code);
    return dup;
  }

  // Lists the whole folder for the first batch. An entry that vanishes during the listing is left
  // out here, whereas toBatch reports it as gone.
  base::Result<Batch> readFolder() {
    Batch out;
    auto dir = openFolder(O_RDONLY);
    if (!dir.ok()) return dir.error();
    DIR* d = ::fdopendir(*dir);
    if (d == nullptr) {
      ::close(*dir);
      return base::PathErrno("readdir", path_, errno);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    const int dirfd = ::dirfd(d);
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return base::PathErrno("readdir", path_, errno);
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = platform::Join(path_, name);
      auto info = infoOf(dirfd, name, p);
      if (!info.ok()) return info.error();
      if (*info) out[relative(mask_, p)] = std::move(*info);
    }
    return out;
  }

  // Reports the state at the time of the call, not the events: a file created and deleted within
  // one gathering comes out as gone, and one written ten times as a single entry.
  base::Result<Batch> toBatch(const std::set<std::string>& changed) {
    Batch out;
    auto dir = openFolder(O_PATH);
    if (!dir.ok()) {
      // The folder itself is gone: so is every entry, as its own error tells the consumer.
      if (base::ErrnoOf(dir.error()) != ENOENT) return dir.error();
      for (const std::string& p : changed) out[relative(mask_, p)] = std::nullopt;
      return out;
    }
    std::unique_ptr<int, void (*)(int*)> closer(&*dir, [](int* fd) { ::close(*fd); });
    for (const std::string& p : changed) {
      auto info = infoOf(*dir, platform::Base(p), p);
      if (!info.ok()) return info.error();
      out[relative(mask_, p)] = std::move(*info);
    }
    return out;
  }

  // Takes one notification into changed; false once the notifications have ended.
  bool take(const std::optional<std::string>& note, std::set<std::string>& changed) {
    if (!note) return false;
    if (*note == path_) {
      sendError(base::Errorf("root path deleted, nothing to watch anymore"));
    } else {
      // Rebuilding the path gives one spelling per entry, and the set then folds repeated
      // notifications into one.
      changed.insert(platform::Join(path_, platform::Base(*note)));
    }
    return true;
  }

  void run() {
    auto dir = openFolder(O_PATH);
    if (!dir.ok()) {
      sendError(dir.error());
      return;
    }
    // Watching through the descriptor ties the watch to the folder the opener resolved, instead of
    // resolving path_ again. The watch stays in place after the descriptor is closed.
    int added = ::inotify_add_watch(inotify_, ("/proc/self/fd/" + std::to_string(*dir)).c_str(), kMask);
    int code = errno;
    ::close(*dir);
    if (added < 0) {
      sendError(base::PathErrno("inotify_add_watch", path_, code));
      return;
    }
    // The watch is already in place, so a change during this listing may be reported twice but
    // does not go unnoticed.
    auto first = readFolder();
    if (!first.ok()) {
      sendError(first.error());
      return;
    }
    (void)events_.TrySend(std::move(*first));
    for (;;) {
      std::set<std::string> changed;
      if (!take(notes_.Recv(ctx_), changed)) break;
      // Gather until 200 ms pass without a notification, or 800 ms in all.
      auto [whole, stopWhole] = base::WithTimeout(ctx_, kMaxGather);
      bool open = true;
      // Names at 0, 150 and 300 ms end the gathering at 500 ms; one every 100 ms runs into the cap
      // at 800 ms.
      while (open && !whole.IsDone()) {
        auto [quiet, stopQuiet] = base::WithTimeout(whole, kQuiet);
        auto note = notes_.Recv(quiet);
        stopQuiet();
        if (!note) {
          // No name means either a pause or the end of the channel. Only a closed channel with
          // nothing left in it ends the watch.
          open = !notes_.Closed() || notes_.Len() > 0;
          break;
        }
        open = take(note, changed);
      }
      stopWhole();
      if (!open || ctx_.IsDone()) break;
      // While the last batch waits for the consumer, what changes meanwhile joins this one.
      bool sent = false;
      // The batch is rebuilt in each round, because the previous one was moved into the select and
      // a name that arrived meanwhile has to be included.
      while (!sent) {
        auto batch = toBatch(changed);
        if (!batch.ok()) {
          sendError(batch.error());
          break;
        }
        std::optional<std::string> note;
        bool closed = false;
        int fired = base::Select(ctx_, {base::SelectCase::Send<Batch>(events_, std::move(*batch), [&] { sent = true; }),
                                        base::SelectCase::Recv<std::string>(notes_, [&](std::optional<std::string> n) {
                                          if (!n) closed = true;
                                          note = std::move(n);
                                        })});
        if (fired < 0 || closed) {
          open = false;
          break;
        }
        if (note) (void)take(note, changed);
      }
      if (!open || ctx_.IsDone()) break;
    }
    events_.Close();
  }

  std::string path_, mask_;
  FolderOpener open_;
  int inotify_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // One batch may wait unread. Errors have no buffer, so sendError blocks until the consumer takes
  // the error or the watch stops.
  base::Channel<Batch> events_{1};
  base::Channel<base::Error> errors_{0};
  base::Channel<std::string> notes_{256};
  std::mutex stopM_;
  bool stopped_ = false;
  base::Task reader_, task_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> NewWatcher(const std::string& path, FolderOpener open) {
  // The first match is the process root, so for "/proc/7/root/var/root" the mask is
  // "/proc/7/root".
  size_t at = path.find("/root");
  if (at == std::string::npos) return base::Errorf("failed to extract mask");
  std::string mask = path.substr(0, at) + "/root";
  if (!open) open = [path] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); };
  // Non-blocking, so a read that finds nothing goes back to poll, where a stop can be seen.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return base::Errorf("creating notifications: %w", base::Errno(errno));
  return std::unique_ptr<Watcher>(std::make_unique<watcher>(path, std::move(mask), std::move(open), in));
}

// Writes one object, such as {"/etc/old":null} for an entry that is gone. Keys go through Marshal
// too, which escapes quotes in file names.
std::string BatchJSON(const Batch& b) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : b) {
    if (!first) out += ",";
    first = false;
    out += *base::json::Marshal(k) + ":" + (v ? *base::json::Marshal(*v) : std::string("null"));
  }
  return out + "}";
}

}  // namespace norvak::osmason::common::containerfs::watcher
