/*
 * Wraps Linux inotify as a Watcher that accepts both raw inotify bits and portable event kinds.
 * The first Watch opens the descriptor and registers it with the event loop; each readable
 * callback parses a batch, matches its records to watched paths by watch descriptor and offers the
 * resulting events to the caller's channel. The shared mutex guards the descriptor map between
 * those callbacks and the calls that change it. Close must wait for a running callback before the
 * descriptor goes.
 */
#include "sync/pkg/filesystem/watching/notify/notify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <utility>

#include "base/panic.h"
#include "base/loop.h"

namespace norvak::sync::filesystem::watching::notify {
namespace {

constexpr Event kKernelMask = 0xFFF;
constexpr Event kPortableMask = Create | Remove | Write | Rename;
constexpr size_t kHeaderSize = 16;
// Room for 64 records with the longest name.
constexpr size_t kBufferSize = 64 * (kHeaderSize + 4096 + 1);

struct Name {
  Event bit;
  const char* name;
};
constexpr Name kPortableNames[] = {{Create, "notify.Create"}, {Remove, "notify.Remove"}, {Write, "notify.Write"},
                                   {Rename, "notify.Rename"}, {Recursive, "recursive"},  {Omit, "omit"}};
constexpr Name kKernelNames[] = {
    {InAccess, "notify.InAccess"},         {InModify, "notify.InModify"},       {InAttrib, "notify.InAttrib"},
    {InCloseWrite, "notify.InCloseWrite"}, {InCloseNowrite, "notify.InCloseNowrite"}, {InOpen, "notify.InOpen"},
    {InMovedFrom, "notify.InMovedFrom"},   {InMovedTo, "notify.InMovedTo"},     {InCreate, "notify.InCreate"},
    {InDelete, "notify.InDelete"},         {InDeleteSelf, "notify.InDeleteSelf"}, {InMoveSelf, "notify.InMoveSelf"}};

// Raw bits pass through and portable kinds widen to the inotify bits they cover. A file moved into
// a directory counts as Create, one moved out as Rename.
Event Expand(Event e) {
  Event out = e & kKernelMask;
  if (e & Create) out |= IN_CREATE | IN_MOVED_TO;
  if (e & Remove) out |= IN_DELETE | IN_DELETE_SELF;
  if (e & Write) out |= IN_MODIFY;
  if (e & Rename) out |= IN_MOVED_FROM | IN_MOVE_SELF;
  return out;
}

// Repeats a call for as long as a signal interrupts it; f must return a negative value and set
// errno on failure.
template <typename F>
int Retry(F f) {
  int r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}

struct Watched {
  std::string path;
  Event mask = 0;
};

class Inotify final : public Watcher {
 public:
  explicit Inotify(base::Channel<EventInfo>* c) : c_(c) {}
  ~Inotify() override { Close().IgnoreError(); }  // a destructor has nobody to tell

  base::Error Watch(const std::string& path, Event events) override {
    if (events & ~(kKernelMask | kPortableMask)) return base::Error::New("notify: unknown event");
    if (auto err = Initialize()) return err;
    int wd = Retry([&] { return inotify_add_watch(fd_, path.c_str(), Expand(events)); });
    if (wd < 0) return base::Errno(errno);
    std::unique_lock lock(mu_);
    // The kernel returns the same descriptor for the same inode, so watching it again under
    // another path or mask replaces the entry.
    m_[wd] = Watched{path, events};
    return {};
  }

  // The old mask is not needed, since inotify_add_watch replaces the mask of an existing watch.
  base::Error Rewatch(const std::string& path, Event, Event newEvents) override { return Watch(path, newEvents); }

  base::Error Unwatch(const std::string& path) override {
    int wd = -1;
    {
      std::shared_lock lock(mu_);
      for (auto& [d, w] : m_)
        if (w.path == path) {
          wd = d;
          break;
        }
    }
    if (wd < 0) return base::Error::New("notify: no watch for path " + path);
    // EINVAL means the kernel has already dropped the watch, for example because the file was
    // deleted; only the map entry is left to erase.
    if (Retry([&] { return inotify_rm_watch(fd_, wd); }) < 0 && errno != EINVAL) return base::Errno(errno);
    std::unique_lock lock(mu_);
    m_.erase(wd);
    return {};
  }

  base::Error Close() override {
    base::Error first;
    base::LoopRegistration reads;
    int fd;
    {
      std::unique_lock lock(mu_);
      if (fd_ < 0) return {};
      for (auto& [wd, w] : m_)
        if (Retry([&] { return inotify_rm_watch(fd_, wd); }) < 0 && errno != EINVAL && !first) first = base::Errno(errno);
      m_.clear();
      // Moved out so that Reset runs without the lock: it waits for a running Read, which may
      // itself be waiting for mu_.
      reads = std::move(reads_);
      fd = std::exchange(fd_, -1);
    }
    // Once it has returned no read runs, and the descriptor may go.
    reads.Reset();
    // EINTR is ignored because Linux has released the descriptor even then.
    if (::close(fd) != 0 && errno != EINTR) base::ThrowPanic(std::string("notify: close(2) error ") + std::strerror(errno));
    return first;
  }

 private:
  // Does nothing once a descriptor is open. The callback captures its own copy of fd, so Read
  // never touches fd_, which Close resets.
  base::Error Initialize() {
    std::unique_lock lock(mu_);
    if (fd_ >= 0) return {};
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return base::Errno(errno);
    fd_ = fd;
    // The events are read where they arrive, on the event loop's pool: a watcher between
    // events holds no thread.
    reads_ = base::EventLoop::Process().WatchFd("notify-deliver", fd, base::kLoopReadable,
                                                [this, fd](uint32_t) { Read(fd); });
    return {};
  }

  // Hands on what has arrived, in order; one call at a time.
  void Read(int fd) {
    while (true) {
      ssize_t r = ::read(fd, buffer_.data(), buffer_.size());
      if (r < 0 && errno == EINTR) continue;
      // Ends the loop on EAGAIN, on any other error and on a read too short for a header.
      if (r < static_cast<ssize_t>(kHeaderSize)) return;
      std::vector<Record> batch = ParseBatch({buffer_.data(), static_cast<size_t>(r)});
      std::vector<EventInfo> out;
      {
        std::shared_lock lock(mu_);
        out = Transform(batch);
      }
      // Sent without the lock. An event the channel does not accept is dropped, so a slow consumer
      // cannot hold up the event loop.
      for (auto& e : out) (void)c_->TrySend(std::move(e));
    }
  }

  // Returns the batch's portable events first, then its raw ones. A record yields at most one of
  // each: with Write and InModify both watched, one IN_MODIFY record gives two events.
  std::vector<EventInfo> Transform(const std::vector<Record>& batch) const {
    std::vector<EventInfo> portable, kernel;
    for (const auto& r : batch) {
      // These describe the queue or the watch itself, not a change to a file.
      if (r.sys.mask & (IN_Q_OVERFLOW | IN_IGNORED)) continue;
      auto it = m_.find(r.sys.wd);
      if (it == m_.end()) continue;
      const Watched& w = it->second;
      if ((r.sys.mask & Expand(w.mask)) == 0) continue;
      // The name is empty when the event concerns the watched path itself; otherwise it is an
      // entry in that directory, so "/d" and "f" give "/d/f".
      std::string path = r.name.empty() ? w.path : w.path + "/" + r.name;
      if (Event k = w.mask & r.sys.mask & kKernelMask) kernel.emplace_back(r.sys, path, k);
      Event e = 0;
      if ((w.mask & Create) && (r.sys.mask & (IN_CREATE | IN_MOVED_TO)))
        e = Create;
      else if ((w.mask & Remove) && (r.sys.mask & (IN_DELETE | IN_DELETE_SELF)))
        e = Remove;
      else if ((w.mask & Write) && (r.sys.mask & IN_MODIFY))
        e = Write;
      else if ((w.mask & Rename) && (r.sys.mask & (IN_MOVED_FROM | IN_MOVE_SELF)))
        e = Rename;
      if (e) portable.emplace_back(r.sys, std::move(path), e);
    }
    for (auto& k : kernel) portable.push_back(std::move(k));
    return portable;
  }

  base::Channel<EventInfo>* c_;
  mutable std::shared_mutex mu_;
  std::map<int32_t, Watched> m_;
  int fd_ = -1;
  // Used by Read alone, which runs one call at a time, so it needs no lock.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferSize);
  base::LoopRegistration reads_;
};

}  // namespace

// Joins the names of the set bits with "|", portable ones first; bits without a name are left out,
// and zero gives an empty string.
std::string String(Event e) {
  std::string out;
  auto add = [&](const Name* names, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (e & names[i].bit) {
        if (!out.empty()) out += "|";
        out += names[i].name;
      }
  };
  add(kPortableNames, std::size(kPortableNames));
  add(kKernelNames, std::size(kKernelNames));
  return out;
}

std::string EventInfo::String() const { return notify::String(event_) + ": \"" + path_ + "\""; }

std::vector<Record> ParseBatch(std::span<const uint8_t> data) {
  std::vector<Record> out;
  size_t off = 0;
  // off never passes the end, so the unsigned subtraction cannot wrap; a trailing piece shorter
  // than a header is ignored.
  while (data.size() - off >= kHeaderSize) {
    Record r;
    std::memcpy(&r.sys.wd, data.data() + off, 4);
    std::memcpy(&r.sys.mask, data.data() + off + 4, 4);
    std::memcpy(&r.sys.cookie, data.data() + off + 8, 4);
    std::memcpy(&r.sys.len, data.data() + off + 12, 4);
    off += kHeaderSize;
    // A length that runs past the buffer is cut to what remains: a claimed 32 with 8 bytes left
    // takes 8.
    size_t len = std::min<size_t>(r.sys.len, data.size() - off);
    // The kernel pads names with zero bytes, so "a.txt" with a length of 16 carries eleven,
    // trimmed below.
    r.name.assign(reinterpret_cast<const char*>(data.data() + off), len);
    while (!r.name.empty() && r.name.back() == '\0') r.name.pop_back();
    off += len;
    out.push_back(std::move(r));
  }
  return out;
}

// The watcher keeps the bare pointer, so the channel must outlive it.
std::unique_ptr<Watcher> NewWatcher(base::Channel<EventInfo>* c) { return std::make_unique<Inotify>(c); }

}  // namespace norvak::sync::filesystem::watching::notify
