#include "platform/winfs/foldindex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/winfs/winfs.h"

namespace norvak::platform::winfs {

namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::atomic<uint64_t> g_foldListings{0};

// Every folder's entries listed for a case-blind match, whoever lists it.
std::optional<std::vector<std::string>> ListNames(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  g_foldListings.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string> names;
  while (auto* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// The names of folders that a case-blind match has listed, kept per folder so that a miss (every
// create is one) does not list the folder again: a folder of 10,000 entries cost a create
// milliseconds. The kernel's change notifications keep each folder's names exact: a change is
// queued before the call that made it returns, and every queued change is applied before the
// names are read, so a change made by anyone before a look-up is seen by it. A folder whose
// notifications cannot be had (no watch left, the queue overflowed) is listed as before.
class FoldIndex {
 public:
  static FoldIndex& Get() {
    static FoldIndex* index = new FoldIndex;  // used up to the process's end
    return *index;
  }

  std::optional<std::string> Find(int dirfd, const std::string& name) {
    std::lock_guard lock(mu_);
    Drain();
    Dir* dir = Watched(dirfd);
    if (!dir) {
      auto names = ListNames(dirfd);
      if (!names) return std::nullopt;
      return Least(*names, name);
    }
    dir->used = ++clock_;
    std::optional<std::string> best;
    auto consider = [&](const std::string& n) {
      if (base::EqualFold(n, name) && (!best || n < *best)) best = n;
    };
    if (IsAscii(name)) {
      // Two ASCII names are equal but for case exactly when their lower cases are; a name
      // with other letters may still fold to an ASCII one (the Kelvin sign to k).
      if (auto it = dir->ascii.find(AsciiLower(name)); it != dir->ascii.end()) {
        for (const auto& n : it->second) consider(n);
      }
    } else {
      for (const auto& [_, names] : dir->ascii) {
        for (const auto& n : names) consider(n);
      }
    }
    for (const auto& n : dir->other) consider(n);
    return best;
  }

 private:
  static constexpr size_t kFolders = 64;
  static constexpr int kBusy = 64 << 10;  // bytes of queued changes
  struct Dir {
    std::map<std::string, std::set<std::string>> ascii;  // by lower case
    std::set<std::string> other;
    uint64_t used = 0;
    void Add(const std::string& n) {
      if (IsAscii(n)) {
        ascii[AsciiLower(n)].insert(n);
      } else {
        other.insert(n);
      }
    }
    void Remove(const std::string& n) {
      if (!IsAscii(n)) {
        other.erase(n);
        return;
      }
      auto it = ascii.find(AsciiLower(n));
      if (it == ascii.end()) return;
      it->second.erase(n);
      if (it->second.empty()) ascii.erase(it);
    }
  };

  static std::optional<std::string> Least(const std::vector<std::string>& names, const std::string& name) {
    std::optional<std::string> best;
    for (const auto& n : names) {
      if (base::EqualFold(n, name) && (!best || n < *best)) best = n;
    }
    return best;
  }

  FoldIndex() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

  // The folder's names, watched from before they were listed; null when it cannot be watched.
  Dir* Watched(int dirfd) {
    if (fd_ < 0) return nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(dirfd);
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return nullptr;
    if (auto it = dirs_.find(wd); it != dirs_.end()) return &it->second;
    // What changes while the folder is listed is queued and applied at the next look-up; the
    // final state of each name is its last change either way.
    auto names = ListNames(dirfd);
    if (!names) {
      ::inotify_rm_watch(fd_, wd);
      return nullptr;
    }
    if (dirs_.size() >= kFolders) Evict();
    Dir& dir = dirs_[wd];
    for (const auto& n : *names) dir.Add(n);
    return &dir;
  }

  void Evict() {
    auto oldest = dirs_.begin();
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    ::inotify_rm_watch(fd_, oldest->first);
    dirs_.erase(oldest);
  }

  // Applies what was queued when the look-up began: a folder changed without pause (a rename
  // loop) must not hold the look-up for ever, and what comes later is concurrent with it anyway.
  void Drain() {
    if (fd_ < 0) return;
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) return;
    if (queued > kBusy) {
      // Folders that change this fast are listed at less cost than their changes are applied.
      Forget();
      return;
    }
    alignas(inotify_event) char buf[16384];
    for (ssize_t left = queued; left > 0;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      left -= n;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        Apply(*ev);
      }
    }
  }

  // Drops every folder's names and what is queued for them.
  void Forget() {
    for (const auto& [wd, _] : dirs_) ::inotify_rm_watch(fd_, wd);
    dirs_.clear();
    ::close(fd_);
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  }

  void Apply(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Changes were lost: no folder's names can be trusted.
      Forget();
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
      if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, ev.wd);
      dirs_.erase(it);
      return;
    }
    if (ev.len == 0) return;
    const std::string name(ev.name);  // padded with NULs
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) it->second.Add(name);
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) it->second.Remove(name);
  }

  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
  std::mutex mu_;
  int fd_;
  std::map<int, Dir> dirs_;
  uint64_t clock_ = 0;
};

}  // namespace

std::optional<std::string> FindFoldIn(int dirfd, const std::string& name) { return FoldIndex::Get().Find(dirfd, name); }

uint64_t CaseMatchListings() { return g_foldListings.load(std::memory_order_relaxed); }

}  // namespace norvak::platform::winfs
