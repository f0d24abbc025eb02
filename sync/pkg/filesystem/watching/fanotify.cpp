/*
 * Watches a whole filesystem through fanotify and reports changes at or below one path as paths
 * relative to it. NewRecursiveWatcher picks the implementation: a test factory if one is set, a
 * tree watcher on the host, else a fanotify watcher whose mount point and path come from
 * FanotifyPlacementFor. When the descriptor turns readable, the event loop drains it, decodes each
 * record, turns its file handle into a path, filters that by prefix and queues it for the events
 * channel. One mutex guards the queue and the end state, and after the first terminal error
 * nothing more is queued.
 */
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "base/atoi.h"
#include "base/channel_watch.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "sync/pkg/filesystem/watching/watching.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::filesystem::watching {
namespace {

// FAN_REPORT_FID makes the kernel send file handles instead of open descriptors, which is why each
// record is decoded and resolved here. FAN_NONBLOCK lets the read loop end on EAGAIN.
constexpr unsigned kInitFlags = FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC;
// FAN_MARK_FILESYSTEM covers the whole filesystem, so events from outside the watched path arrive
// too and are filtered in takeLocked.
constexpr unsigned kMarkFlags = FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR | FAN_MARK_FILESYSTEM;
// Without FAN_ONDIR, making or removing a subdirectory would go unreported.
constexpr uint64_t kMarkMask = FAN_MODIFY | FAN_ATTRIB | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_CREATE | FAN_DELETE | FAN_ONDIR;
constexpr size_t kMetadataSize = 24;
// The handle bytes follow 24 bytes of metadata, a 4-byte info header, an 8-byte filesystem id and
// the handle's 4-byte size and 4-byte type: 24 + 4 + 8 + 8 = 44.
constexpr size_t kHandleOffset = 44;
constexpr std::string_view kSharesPrefix = "/run/syncwright-file-shares/";
constexpr std::string_view kStoragePrefix = "/var/lib/syncwright/file-shares/";
// Never a real path: a file that vanished before its handle was opened.
const std::string kStale("\0stale", 6);

// Works on the text alone and resolves no symlinks: "/a/./b/../c/" becomes "/a/c", and ".." at the
// root is dropped. A relative path would come out absolute, so the caller checks for the leading
// slash first.
std::string Clean(const std::string& path) {
  std::vector<std::string> parts;
  for (auto& c : base::Split(path, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Copied with memcpy because p need not be aligned; the bytes are taken in host order, as the
// local kernel wrote them.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Opens the handle with O_PATH and reads the descriptor's /proc link to learn the path. For
// creates, deletes and moves the handle is that of the changed directory, so the directory's path
// comes out. A handle whose file is gone gives kStale, not an error.
base::Result<std::string> EventPath(int mountFd, const FanotifyRecord& r) {
  // f_handle is a flexible array at the end of the struct, so its bytes need room beyond sizeof.
  std::vector<uint8_t> storage(sizeof(struct file_handle) + r.handle.size());
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  fh->handle_bytes = r.handleBytes;
  fh->handle_type = r.handleType;
  std::memcpy(fh->f_handle, r.handle.data(), r.handle.size());
  int fd = -1;
  // Only ENOMEM is retried: once immediately, then once more after 5 ms. Any other error leaves
  // the loop with errno intact for the checks below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fd = open_by_handle_at(mountFd, fh, O_PATH | O_CLOEXEC);
    if (fd >= 0 || errno != ENOMEM) break;
  }
  if (fd < 0) {
    if (errno == ESTALE) return kStale;
    return base::Wrap(base::Errno(errno), "unable to open event file");
  }
  char link[4096];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, sizeof(link));
  // Saved first because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (n < 0) return base::Wrap(base::Errno(saved), "unable to read event path");
  std::string path(link, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The /proc link of an unlinked file carries this suffix, so for a delete "/v/a (deleted)"
  // becomes "/v/a".
  if ((r.mask & FAN_DELETE) && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Changes read from the kernel but not yet taken by the consumer, at most: as many as the
// kernel's own queue holds by default. A consumer that falls further behind rescans.
constexpr size_t kMaximumQueued = 16384;

// Nothing of it waits on a thread: the fanotify descriptor is a registration on the event loop,
// and what the consumer has not taken yet waits in a queue that a watch on the events channel
// moves on as room appears.
class fanotifyWatcher final : public RecursiveWatcher {
 public:
  // Takes ownership of both descriptors. The callbacks take the same lock, so one that fires early
  // waits until both registrations are stored. The slash at the end of prefix_ keeps "/v/ab" from
  // matching a watch on "/v/a".
  fanotifyWatcher(int fd, int mountFd, std::string watchedPath)
      : fd_(fd), mountFd_(mountFd), watched_(std::move(watchedPath)),
        prefix_(watched_ == "/" ? "/" : watched_ + "/") {
    std::lock_guard lock(mu_);
    room_ = base::ChannelWatch("fanotify-watch", base::Context::Background(), {&events_}, [this] {
      std::lock_guard lock(mu_);
      pumpLocked();
      return base::ChannelWatch::kWait;
    });
    readable_ = base::EventLoop::Process().WatchFd("fanotify-watch", fd_, base::kLoopReadable,
                                                   [this](uint32_t) { onReadable(); });
  }
  ~fanotifyWatcher() override { Terminate().IgnoreError(); }  // a destructor has nobody to tell
  base::Channel<base::Error>& Errors() override { return errors_; }
  base::Channel<std::string>& Events() override { return events_; }

  // The first call does the work; later ones, such as the destructor's after an explicit call,
  // return success without touching the descriptors.
  base::Error Terminate() override {
    {
      std::lock_guard lock(mu_);
      if (terminated_) return {};
      terminated_ = true;
      finishLocked(ErrWatchTerminated);
    }
    // Outside the lock: each waits for a callback that may be waiting for it.
    readable_.Reset();
    room_.Reset();
    ::close(mountFd_);
    // Closed only after the registrations are gone, because onReadable reads from fd_ and resolves
    // handles through mountFd_.
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? base::Error{} : base::Errno(errno);
  }

 private:
  // One terminal error, then nothing: what was queued is dropped, the consumer rescans anyway.
  void finishLocked(const base::Error& err) {
    // Without this check a second error could follow once the consumer has taken the first from
    // the channel.
    if (finished_) return;
    finished_ = true;
    queued_.clear();
    (void)errors_.TrySend(err);  // the buffer holds one: the first error stays
  }

  // Hands queued paths to the consumer while the channel has room.
  void pumpLocked() {
    while (!queued_.empty() && events_.TrySend(queued_.front())) queued_.pop_front();
  }

  // Queues the paths of one read's records below the watched path.
  base::Error takeLocked(std::span<const uint8_t> rest) {
    while (!rest.empty()) {
      auto rec = DecodeFanotifyRecord(rest);
      if (!rec.ok()) {
        if (base::Is(rec.error(), ErrWatchInternalOverflow)) return rec.error();
        return base::Wrap(rec.error(), "unable to extract event path");
      }
      // A decoded record is at least 44 bytes long and fits in rest, so the loop advances and
      // subspan stays in range.
      rest = rest.subspan(rec->eventLength);
      auto path = EventPath(mountFd_, *rec);
      if (!path.ok()) return base::Wrap(path.error(), "unable to extract event path");
      // A vanished file costs only its own record; the rest of the batch is still taken.
      if (*path == kStale) continue;
      // With "/v/a" watched, "/v/a" itself is queued as an empty string, "/v/a/b/c" as "b/c", and
      // "/v/ab" is dropped.
      if (*path == watched_)
        queued_.push_back("");
      else if (path->starts_with(prefix_))
        queued_.push_back(path->substr(prefix_.size()));
    }
    return {};
  }

  // Reads what the kernel queued (the descriptor does not block) until it has nothing more.
  void onReadable() {
    std::lock_guard lock(mu_);
    while (true) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) finishLocked(base::Wrap(base::Errno(errno), "unable to read from fanotify watch"));
      if (n <= 0) break;
      // After the end the descriptor is still drained, or the watch would fire again at once.
      if (finished_) continue;
      // Paths queued from this batch before the failing record are dropped too, since finishLocked
      // clears the queue.
      if (auto err = takeLocked({buf_.data(), static_cast<size_t>(n)})) finishLocked(err);
      // Checked after each read, so the queue can pass the limit by one batch: 4096 bytes hold at
      // most 93 records of 44 bytes.
      if (!finished_ && queued_.size() > kMaximumQueued) finishLocked(ErrWatchInternalOverflow);
    }
    // After a terminal error the queue is empty, so this sends nothing.
    pumpLocked();
  }

  int fd_;
  int mountFd_;
  const std::string watched_, prefix_;
  std::mutex mu_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(4096);
  std::deque<std::string> queued_;
  // finished_ means the terminal error has been sent while the descriptors may still be open;
  // terminated_ means Terminate has begun to release them.
  bool finished_ = false, terminated_ = false;
  base::Channel<std::string> events_{64};
  base::Channel<base::Error> errors_{1};
  base::LoopRegistration readable_;
  base::ChannelWatch room_;
};

// Requires a sidecar or VM, a recent enough kernel and both capabilities, then proves it with a
// trial fanotify_init. Any failed lookup counts as unsupported.
bool DecideSupport() {
  if (!syncwright::EnvironmentIsSidecar() && !syncwright::EnvironmentIsVM()) return false;
  auto v = Version();
  // FAN_REPORT_FID arrived in Linux 5.1: 4.19 and 5.0 fail here, 5.1 and 6.0 pass.
  if (!v.ok() || v->first < 5 || (v->first == 5 && v->second < 1)) return false;
  auto caps = Capabilities();
  // CAP_SYS_ADMIN is needed for the filesystem mark, CAP_DAC_READ_SEARCH for open_by_handle_at.
  if (!caps.ok() || (*caps & (1u << CAP_SYS_ADMIN)) == 0 || (*caps & (1u << CAP_DAC_READ_SEARCH)) == 0) return false;
  int fd = fanotify_init(kInitFlags, O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// Decodes the record at the front of data and checks each length before reading what it covers.
// The caller moves on by eventLength.
base::Result<FanotifyRecord> DecodeFanotifyRecord(std::span<const uint8_t> data) {
  if (data.size() < kMetadataSize) return base::Error::New("buffer contents too small to contain event metadata");
  FanotifyRecord r;
  r.eventLength = Le32(data.data());
  if (data.size() < r.eventLength) return base::Error::New("buffer contents too small to contain full event");
  std::memcpy(&r.mask, data.data() + 8, 8);
  // Tested before the minimum length, so an overflow record of just 24 bytes is reported as
  // overflow, not as malformed.
  if (r.mask & kFanQueueOverflow) return ErrWatchInternalOverflow;
  // A record shorter than its own header cannot be walked past safely.
  if (r.eventLength < kHandleOffset) return base::Error::New("event information with unexpected type");
  r.infoType = data[24];
  if (r.infoType != 1) return base::Error::New("event information with unexpected type");
  r.handleBytes = Le32(data.data() + 36);
  std::memcpy(&r.handleType, data.data() + 40, 4);
  // The subtraction cannot wrap, as eventLength is at least 44 here. A record of 56 bytes may hold
  // a handle of up to 12.
  if (r.handleBytes > r.eventLength - kHandleOffset) return base::Error::New("buffer contents too small to contain full event");
  // This is a view into the caller's buffer, so it must be used before the next read overwrites
  // those bytes.
  r.handle = data.subspan(kHandleOffset, r.handleBytes);
  return r;
}

// Needs three dot-separated parts but parses only two: "5.10.0-generic" gives 5 and 10, while
// "5.10" is an error.
base::Result<std::pair<uint64_t, uint64_t>> ParseVersion(std::string_view release) {
  auto parts = base::SplitN(release, ".", 3);
  if (parts.size() < 3) return base::Error::New("unexpected system version format");
  auto major = base::Atoi<uint64_t>(parts[0]);
  if (!major.ok()) return base::Wrap(major.error(), "unable to parse major version component");
  auto minor = base::Atoi<uint64_t>(parts[1]);
  if (!minor.ok()) return base::Wrap(minor.error(), "unable to parse minor version component");
  return std::pair<uint64_t, uint64_t>{*major, *minor};
}

base::Result<std::pair<uint64_t, uint64_t>> Version() {
  struct utsname u {};
  if (uname(&u) != 0) return base::Wrap(base::Errno(errno), "unable to retrieve system metadata");
  // Bounds the search to the field, so a release without a terminator is an error and not an
  // overread.
  const char* end = static_cast<const char*>(std::memchr(u.release, '\0', sizeof(u.release)));
  if (end == nullptr) return base::Error::New("invalid system metadata (missing terminator)");
  return ParseVersion(std::string_view(u.release, static_cast<size_t>(end - u.release)));
}

base::Result<uint32_t> Capabilities() {
  pid_t pid = getpid();
  struct __user_cap_header_struct hdr {};
  // Version 1 of the interface fills a single 32-bit set, which matches the one data struct passed
  // and has room for both capabilities tested in DecideSupport.
  hdr.version = _LINUX_CAPABILITY_VERSION_1;
  hdr.pid = pid;
  struct __user_cap_data_struct data {};
  if (syscall(SYS_capget, &hdr, &data) != 0) return base::Errno(errno);
  return data.effective;
}

bool RecursiveWatchingSupported() {
  if (syncwright::CurrentSide() == syncwright::Side::Host) return true;
  // Decided once per process; a later change of capabilities is not noticed.
  static const bool supported = DecideSupport();
  return supported;
}

// In a sidecar "/volumes/data/src" is watched as it is, with mount point "/volumes/data". In a VM
// the share prefix is swapped for the storage prefix and the mount point is "/var/lib". With
// neither flag set the mount point stays empty and the call fails.
base::Result<FanotifyPlacement> FanotifyPlacementFor(const std::string& target, bool sidecar, bool vm) {
  if (target.empty() || target[0] != '/') return base::Error::New("watch target path must be absolute");
  std::string cleaned = Clean(target);
  FanotifyPlacement p;
  if (sidecar) {
    constexpr std::string_view kVolumes = "/volumes/";
    if (cleaned.starts_with(kVolumes)) {
      std::string rest = cleaned.substr(kVolumes.size());
      std::string name = rest.substr(0, rest.find('/'));
      if (!name.empty()) p.mountPoint = std::string(kVolumes) + name;
    }
    p.watchedPath = cleaned;
  } else if (vm) {
    // Clean drops a trailing slash, so the share prefix is matched with one added.
    std::string probe = cleaned + "/";
    // The second test rejects the shares directory itself, which names no share. Past it, cleaned
    // is at least as long as the prefix, so the substr below is in range.
    if (!probe.starts_with(kSharesPrefix) || probe.size() == kSharesPrefix.size())
      return base::Error::New("target does not have expected prefix");
    p.watchedPath = std::string(kStoragePrefix) + cleaned.substr(kSharesPrefix.size());
    p.mountPoint = "/var/lib";
  }
  if (p.mountPoint.empty()) return base::Error::New("path does not exist at or below a mount point");
  return p;
}

base::Result<std::unique_ptr<RecursiveWatcher>> NewFanotifyWatcher(const std::string& mountPoint,
                                                                   const std::string& watchedPath) {
  // Kept open for the watcher's lifetime, as open_by_handle_at needs a descriptor on the
  // filesystem the handles belong to. O_NOFOLLOW refuses a symlink as mount point.
  int mountFd = openat(AT_FDCWD, mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (mountFd < 0) return base::Wrap(base::Errno(errno), "unable to open mount point");
  int fd = fanotify_init(kInitFlags, O_RDONLY);
  if (fd < 0) {
    int saved = errno;
    ::close(mountFd);
    return base::Wrap(base::Errno(saved), "unable to initialize fanotify");
  }
  if (fanotify_mark(fd, kMarkFlags, kMarkMask, -1, mountPoint.c_str()) != 0) {
    int saved = errno;
    ::close(fd);
    ::close(mountFd);
    return base::Wrap(base::Errno(saved), "unable to establish fanotify watch");
  }
  return std::unique_ptr<RecursiveWatcher>(std::make_unique<fanotifyWatcher>(fd, mountFd, watchedPath));
}

namespace {
std::mutex factoryMu;
RecursiveWatcherFactory& factoryForTests() {
  static base::NoDestructor<RecursiveWatcherFactory> f;
  return *f;
}
}  // namespace

void SetRecursiveWatcherFactoryForTests(RecursiveWatcherFactory factory) {
  std::lock_guard lock(factoryMu);
  factoryForTests() = std::move(factory);
}

base::Result<std::unique_ptr<RecursiveWatcher>> NewRecursiveWatcher(const std::string& target) {
  {
    std::unique_lock lock(factoryMu);
    if (RecursiveWatcherFactory f = factoryForTests()) {
      // Works on a copy with the lock released, so a factory may itself call back into these
      // functions without deadlock.
      lock.unlock();
      return f(target);
    }
  }
  if (syncwright::CurrentSide() == syncwright::Side::Host) return NewTreeWatcher(target, std::chrono::seconds(5));
  auto p = FanotifyPlacementFor(target, syncwright::EnvironmentIsSidecar(), syncwright::EnvironmentIsVM());
  if (!p.ok()) return p.error();
  return NewFanotifyWatcher(p->mountPoint, p->watchedPath);
}

}  // namespace norvak::sync::filesystem::watching
