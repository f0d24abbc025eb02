#include "common/pkg/grpcfuse/volume/oswatcher.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/loop.h"
#include "platform/winfs/winfs.h"

namespace norvak::grpcfuse::volume {

namespace winfs = ::norvak::platform::winfs;

std::string OSEvent::String() const {
  std::string names;
  auto add = [&](uint32_t bit, const char* n) {
    if (Mask & bit) names += names.empty() ? n : std::string(" ") + n;
  };
  add(FS_CREATE, "FS_CREATE");
  add(FS_DELETE, "FS_DELETE");
  add(FS_MODIFY, "FS_MODIFY");
  add(FS_MOVED_FROM, "FS_MOVED_FROM");
  add(FS_MOVED_TO, "FS_MOVED_TO");
  add(FS_Q_OVERFLOW, "FS_Q_OVERFLOW");
  add(FS_ATTRIB, "FS_ATTRIB");
  return base::Sprintf("Name = %s, Mask = %x (%s), Cookie = %x", Name, Mask, names, Cookie);
}

namespace {

constexpr uint32_t kDirMask = IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR;
// The masks the change watcher asks for; inotify's numbers are the same.
constexpr uint32_t kWanted = FS_MODIFY | FS_MOVED_FROM | FS_MOVED_TO | FS_CREATE | FS_DELETE;

class InotifyWatcher final : public OSWatcher {
 public:
  explicit InotifyWatcher(int fd) : fd_(fd), events_(1024) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    reader_ = base::EventLoop::Process().WatchFd("grpcfuse-inotify", fd_, base::kLoopReadable,
                                                 [this](uint32_t) { Read(); });
  }
  ~InotifyWatcher() override { Close(); }

  base::Error AddWatch(const std::string& path) override {
    auto linux = winfs::LinuxPath(path);
    if (!linux.ok()) return linux.error();
    std::lock_guard lock(m_);
    if (roots_.count(*linux)) {
      ++roots_[*linux];
      return {};
    }
    if (base::Error err = AddTreeLocked(*linux, true)) return err;
    roots_[*linux] = 1;
    return {};
  }

  base::Error RemoveWatch(const std::string& path) override {
    auto linux = winfs::LinuxPath(path);
    if (!linux.ok()) return linux.error();
    std::lock_guard lock(m_);
    auto it = roots_.find(*linux);
    if (it == roots_.end()) return base::Error::New("can't remove non-existent watch for: " + path);
    if (--it->second > 0) return {};
    roots_.erase(it);
    const std::string prefix = *linux + "/";
    for (auto w = byPath_.begin(); w != byPath_.end();) {
      if ((w->first == *linux || w->first.starts_with(prefix)) && !CoveredLocked(w->first, *linux)) {
        ::inotify_rm_watch(fd_, w->second);
        byWd_.erase(w->second);
        w = byPath_.erase(w);
      } else {
        ++w;
      }
    }
    return {};
  }

  base::Channel<OSEvent>& Event() override { return events_; }
  bool IgnoringOwnEvents() const override { return false; }

  void Close() override {
    if (closed_.exchange(true)) return;
    cancel_();  // a reader waiting to hand over an event gives up
    reader_.Reset();
    events_.Close();
    ::close(fd_);
  }

 private:
  // Another root still covers path.
  bool CoveredLocked(const std::string& path, const std::string& except) const {
    for (const auto& [r, _] : roots_) {
      if (r != except && (path == r || path.starts_with(r + "/"))) return true;
    }
    return false;
  }

  // found, when given, collects what the tree already holds.
  base::Error AddTreeLocked(const std::string& dir, bool top, std::vector<std::string>* found = nullptr) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirMask);
    if (wd < 0) {
      if (top) return base::PathErrno("inotify_add_watch", dir, errno);
      return {};  // gone meanwhile
    }
    byWd_[wd] = dir;
    byPath_[dir] = wd;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (found) found->push_back(dir + "/" + n);
      if (e->d_type == DT_DIR) AddTreeLocked(dir + "/" + n, false, found).IgnoreError();
    }
    ::closedir(d);
    return {};
  }

  void Send(OSEvent ev) {
    // Waits while the queue is full: back-pressure up to the kernel's own queue, which
    // reports an overflow when it fills.
    events_.Send(std::move(ev), ctx_).IgnoreError();
  }

  // Called from the event loop's pool each time events wait; reads them all. Handing them on may
  // wait while the queue is full.
  void Read() {
    base::LongWork handing;
    alignas(struct inotify_event) char buf[64 << 10];
    while (!closed_) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // drained (EAGAIN): the watch calls again once more come
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        Handle(*e);
      }
    }
  }

  void Handle(const struct inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      Send({FS_Q_OVERFLOW, 0, ""});
      return;
    }
    std::string dir;
    std::vector<std::string> found;
    {
      std::lock_guard lock(m_);
      auto it = byWd_.find(e.wd);
      if (it == byWd_.end()) return;
      if (e.mask & IN_IGNORED) {
        byPath_.erase(it->second);
        byWd_.erase(it);
        return;
      }
      dir = it->second;
      if (e.len && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)))
        AddTreeLocked(dir + "/" + e.name, false, &found).IgnoreError();
    }
    if (!e.len) return;
    auto name = winfs::WindowsPath(dir + "/" + e.name);
    if (!name.ok()) return;
    const uint32_t mask = e.mask & kWanted;
    if (mask) Send({mask, e.cookie, *name});
    // What a new directory held before its watch began would go unreported otherwise.
    for (const auto& f : found) {
      if (auto n = winfs::WindowsPath(f); n.ok()) Send({FS_CREATE, 0, *n});
    }
  }

  const int fd_;
  std::atomic<bool> closed_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Channel<OSEvent> events_;
  std::mutex m_;
  std::map<std::string, int> roots_;  // watched trees with their use counts
  std::map<int, std::string> byWd_;
  std::map<std::string, int> byPath_;
  base::LoopRegistration reader_;  // last: its callback uses the members above
};

}  // namespace

base::Result<std::unique_ptr<OSWatcher>> NewOSWatcher() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Wrap(base::Errno(errno), "inotify_init1");
  return std::unique_ptr<OSWatcher>(new InotifyWatcher(fd));
}

}  // namespace norvak::grpcfuse::volume
