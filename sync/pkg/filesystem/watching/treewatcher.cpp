#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <sys/sysmacros.h>
#include <unordered_map>

#include "base/task.h"
#include "sync/pkg/filesystem/watching/notify/notify.h"
#include "sync/pkg/filesystem/watching/watching.h"

namespace norvak::sync::filesystem::watching {
namespace {

constexpr uint32_t kTreeMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Who the watch root is: a directory removed and made again under the same name differs.
struct Identity {
  uint64_t dev = 0, ino = 0;
  int64_t btimeSec = 0;
  uint32_t btimeNsec = 0;
  bool operator==(const Identity&) const = default;
};

base::Result<Identity> IdentityOf(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return base::Errno(errno);
  return Identity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// Watches the target's parent (so that the target's own replacement is seen) and every
// directory below the target; directories that appear later are added as they appear.
class treeWatcher final : public RecursiveWatcher {
 public:
  treeWatcher(int fd, int parentWd, std::string parent, std::string target, Identity initial, base::Duration interval)
      : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)), parentWd_(parentWd), parent_(std::move(parent)), target_(std::move(target)),
        name_(target_.substr(target_.find_last_of('/') + 1)), initial_(initial), interval_(interval) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    AddTree("", false);
    run_ = base::Task("tree-watch", [this] { (void)errors_.TrySend(Run()); });
  }
  ~treeWatcher() override { Terminate().IgnoreError(); }  // a destructor has nobody to tell
  base::Channel<base::Error>& Errors() override { return errors_; }
  base::Channel<std::string>& Events() override { return events_; }

  base::Error Terminate() override {
    if (fd_ < 0) return {};
    cancel_();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    run_.Join();
    int r = ::close(fd_);
    fd_ = -1;
    ::close(wake_);
    return r == 0 ? base::Error{} : base::Errno(errno);
  }

  private:
  // Adds watches on a directory and everything below it; the relative paths of what was
  // found are queued, since entries made before their directory's watch raised no event.
  void AddTree(const std::string& relative, bool report) {
    std::deque<std::string> pending{relative};
    while (!pending.empty()) {
      std::string rel = std::move(pending.front());
      pending.pop_front();
      std::string full = rel.empty() ? target_ : target_ + "/" + rel;
      int wd = inotify_add_watch(fd_, full.c_str(), kTreeMask);
      if (wd < 0) continue;
      paths_[wd] = rel;
      int dfd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) continue;
      DIR* d = fdopendir(dfd);
      if (d == nullptr) {
        ::close(dfd);
        continue;
      }
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string child = rel.empty() ? n : rel + "/" + n;
        if (report) queued_.push_back(child);
        if (e->d_type == DT_DIR) pending.push_back(child);
      }
      closedir(d);
    }
  }

  base::Error Run() {
    auto next = std::chrono::steady_clock::now() + interval_;
    std::vector<uint8_t> buf(64 * (sizeof(struct inotify_event) + NAME_MAX + 1));
    while (true) {
      while (!queued_.empty()) {
        if (events_.Send(std::move(queued_.front()), ctx_)) return ErrWatchTerminated;
        queued_.pop_front();
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait, 0)));
      if (ctx_.IsDone()) return ErrWatchTerminated;
      if (n < 0 && errno != EINTR) return base::Errno(errno);
      if (std::chrono::steady_clock::now() >= next) {
        auto now = IdentityOf(parent_);
        if (!now.ok()) return base::Wrap(now.error(), "unable to query watch root metadata");
        if (!(*now == initial_)) return base::Error::New("watch root change");
        next = std::chrono::steady_clock::now() + interval_;
      }
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      ssize_t r = ::read(fd_, buf.data(), buf.size());
      if (r <= 0) continue;
      for (auto& rec : notify::ParseBatch({buf.data(), static_cast<size_t>(r)})) {
        if (rec.sys.mask & IN_Q_OVERFLOW) return ErrWatchInternalOverflow;
        if (rec.sys.mask & IN_IGNORED) {
          paths_.erase(rec.sys.wd);
          continue;
        }
        if (rec.sys.wd == parentWd_) {
          if (rec.name == name_) {
            queued_.push_back("");
            // The target itself appeared again: watch what it now holds.
            if (rec.sys.mask & (IN_CREATE | IN_MOVED_TO)) AddTree("", true);
          }
          continue;
        }
        auto it = paths_.find(rec.sys.wd);
        if (it == paths_.end()) continue;
        std::string rel = rec.name.empty() ? it->second : (it->second.empty() ? rec.name : it->second + "/" + rec.name);
        queued_.push_back(rel);
        if ((rec.sys.mask & IN_ISDIR) && (rec.sys.mask & (IN_CREATE | IN_MOVED_TO))) AddTree(rel, true);
      }
    }
  }

  int fd_;
  int wake_;
  int parentWd_;
  std::string parent_, target_, name_;
  Identity initial_;
  base::Duration interval_;
  std::unordered_map<int, std::string> paths_;
  std::deque<std::string> queued_;
  base::Channel<std::string> events_{0};
  base::Channel<base::Error> errors_{1};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task run_;
};

}  // namespace

base::Result<std::unique_ptr<RecursiveWatcher>> NewTreeWatcher(const std::string& target,
                                                               base::Duration identityCheckInterval) {
  char resolved[PATH_MAX];
  if (realpath(target.c_str(), resolved) == nullptr)
    return base::Wrap(base::Errno(errno), "unable to resolve symbolic links for watch target");
  std::string path = resolved;
  if (path == "/") return base::Error::New("target shorter than or composed only of volume name");
  std::string parent = Parent(path);
  auto initial = IdentityOf(parent);
  if (!initial.ok()) return base::Wrap(initial.error(), "unable to query initial watch root metadata");
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Wrap(base::Errno(errno), "unable to create watcher");
  int pwd = inotify_add_watch(fd, parent.c_str(), IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
  if (pwd < 0) {
    int saved = errno;
    ::close(fd);
    return base::Wrap(base::Errno(saved), "unable to start watching");
  }
  auto w = std::make_unique<treeWatcher>(fd, pwd, parent, path, *initial, identityCheckInterval);
  return std::unique_ptr<RecursiveWatcher>(std::move(w));
}

}  // namespace norvak::sync::filesystem::watching
