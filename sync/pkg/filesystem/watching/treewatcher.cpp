#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <dirent.h>
#include <sys/sysmacros.h>
#include <set>
#include <unordered_map>

#include "base/channel_watch.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/periodic.h"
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

// Changes read from the kernel but not yet taken by the consumer, at most: as many as the
// kernel's own queue holds by default. A consumer that falls further behind rescans.
constexpr size_t kMaximumQueued = 16384;

class treeWatcher;

// The identity checks of every tree watcher of one interval run from one timer: a check is a
// statx, and a timer callback of its own per watcher cost idle shares more than all their checks.
class identityChecks {
 public:
  static identityChecks& Get() {
    static base::NoDestructor<identityChecks> checks;
    return *checks;
  }
  void Add(treeWatcher* w, base::Duration interval);
  // Once it has returned no check of w runs or will run.
  void Remove(treeWatcher* w, base::Duration interval);

 private:
  struct group {
    std::set<treeWatcher*> watchers;
    base::Periodic timer;
  };
  void checkAll(base::Duration interval);
  std::mutex mu_;
  std::map<base::Duration, group> groups_;
};

// Watches the target's parent (so that the target's own replacement is seen) and every
// directory below the target; directories that appear later are added as they appear.
//
// Nothing of it waits on a thread: the inotify descriptor and the identity check are
// registrations on the event loop, and what the consumer has not taken yet waits in a queue
// that a watch on the events channel moves on as room appears.
class treeWatcher final : public RecursiveWatcher {
 public:
  treeWatcher(int fd, int parentWd, std::string parent, std::string target, Identity initial, base::Duration interval)
      : fd_(fd), parentWd_(parentWd), parent_(std::move(parent)), target_(std::move(target)),
        name_(target_.substr(target_.find_last_of('/') + 1)), initial_(initial), interval_(interval) {
    AddTree("", false);
    auto& loop = base::EventLoop::Process();
    std::lock_guard lock(mu_);
    room_ = base::ChannelWatch("tree-watch", base::Context::Background(), {&events_}, [this] {
      std::lock_guard lock(mu_);
      pumpLocked();
      return base::ChannelWatch::kWait;
    });
    readable_ = loop.WatchFd("tree-watch", fd_, base::kLoopReadable, [this](uint32_t) { onReadable(); });
    identityChecks::Get().Add(this, interval_);
  }
  ~treeWatcher() override { Terminate().IgnoreError(); }  // a destructor has nobody to tell
  base::Channel<base::Error>& Errors() override { return errors_; }
  base::Channel<std::string>& Events() override { return events_; }

  base::Error Terminate() override {
    {
      std::lock_guard lock(mu_);
      if (terminated_) return {};
      terminated_ = true;
      finishLocked(ErrWatchTerminated);
    }
    // Outside the lock: each waits for a callback that may be waiting for it.
    readable_.Reset();
    identityChecks::Get().Remove(this, interval_);
    room_.Reset();
    int r = ::close(fd_);
    fd_ = -1;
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

  // One terminal error, then nothing: what was queued is dropped, the consumer rescans anyway.
  void finishLocked(const base::Error& err) {
    if (finished_) return;
    finished_ = true;
    queued_.clear();
    (void)errors_.TrySend(err);
  }

  // Hands queued paths to the consumer while the channel has room.
  void pumpLocked() {
    while (!queued_.empty() && events_.TrySend(queued_.front())) queued_.pop_front();
  }

  friend class identityChecks;
  // Once the watch has ended the check has nothing to do; Terminate stops it.
  void checkIdentity() {
    auto now = IdentityOf(parent_);
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (!now.ok())
      finishLocked(base::Wrap(now.error(), "unable to query watch root metadata"));
    else if (!(*now == initial_))
      finishLocked(base::Error::New("watch root change"));
  }

  // Reads what the kernel queued (the descriptor does not block) until it has nothing more.
  void onReadable() {
    std::lock_guard lock(mu_);
    while (true) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) finishLocked(base::Errno(errno));
      if (r <= 0) break;
      // After the end the descriptor is still drained, or the watch would fire again at once.
      if (finished_) continue;
      for (auto& rec : notify::ParseBatch({buf_.data(), static_cast<size_t>(r)})) {
        if (rec.sys.mask & IN_Q_OVERFLOW) {
          finishLocked(ErrWatchInternalOverflow);
          break;
        }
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
      if (!finished_ && queued_.size() > kMaximumQueued) finishLocked(ErrWatchInternalOverflow);
    }
    pumpLocked();
  }

  int fd_;
  int parentWd_;
  std::string parent_, target_, name_;
  Identity initial_;
  base::Duration interval_;
  std::mutex mu_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * (sizeof(struct inotify_event) + NAME_MAX + 1));
  std::unordered_map<int, std::string> paths_;
  std::deque<std::string> queued_;
  bool finished_ = false, terminated_ = false;
  base::Channel<std::string> events_{64};
  base::Channel<base::Error> errors_{1};
  base::LoopRegistration readable_;
  base::ChannelWatch room_;
};

void identityChecks::Add(treeWatcher* w, base::Duration interval) {
  std::lock_guard lock(mu_);
  auto& g = groups_[interval];
  g.watchers.insert(w);
  if (!g.timer) {
    g.timer = base::Periodic("tree-watch", interval, [this, interval] {
      checkAll(interval);
      return interval;
    });
  }
}

void identityChecks::Remove(treeWatcher* w, base::Duration interval) {
  base::Periodic stopped;
  {
    std::lock_guard lock(mu_);
    auto& g = groups_[interval];
    g.watchers.erase(w);
    if (g.watchers.empty()) stopped = std::move(g.timer);
  }
  // Outside the lock: it waits for a round that may be waiting for the lock.
  stopped.Reset();
}

// Under the lock, so that a watcher removed is never checked after its removal.
void identityChecks::checkAll(base::Duration interval) {
  std::lock_guard lock(mu_);
  for (treeWatcher* w : groups_[interval].watchers) w->checkIdentity();
}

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
