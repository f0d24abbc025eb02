#include "osmason/pkg/guestlink/contextsync.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "cli/config/config.h"
#include "cli/context/store/archive.h"
#include "engineclient/errdefs/errdefs.h"
#include "osmason/pkg/common/homedir/homedir.h"
#include "osmason/pkg/common/pidfile/pidfile.h"
#include "osmason/pkg/guestlink/log.h"
#include "platform/filepath.h"

namespace norvak::osmason::guestlink {

namespace store = cli::context::store;

namespace {

base::Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErrno("lstat", path, errno);
  return st;
}

base::Result<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::PathErrno("readlink", path, errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Error symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::Errorf("symlink %s %s: %w", target, link, base::Errno(errno));
  }
  return {};
}

base::Error removeLink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathErrno("remove", path, errno);
  return {};
}

base::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::NewPathError("unlinkat", path, base::Errno(ec.value()));
  return {};
}

// Every link in path resolved; path itself when something on the way does not exist.
base::Result<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    if (errno == ENOENT || errno == ENOTDIR) return path;
    return base::PathErrno("lstat", path, errno);
  }
  return std::string(real.get());
}

// The folder's device and inode: an inode number alone repeats across file systems.
base::Result<std::pair<dev_t, ino_t>> dirINO(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Wrap(base::Errno(errno), base::Sprintf("stat %s", path));
  return std::pair<dev_t, ino_t>(st.st_dev, st.st_ino);
}

std::unique_ptr<store::ContextStore> openStore(const std::string& folder) {
  return store::New(folder, store::NewConfig(nullptr, {}));
}

// An exclusive lock on a store folder, held by the merge of its contexts until the merge ends:
// a folder beside the link is a running merge's while its lock is held, and a leftover once it
// is free, whoever left it. The process number in the folder's name cannot tell: a distribution
// started again numbers its processes anew, so a leftover's number may be running (this very
// sync among them) while its merge is long gone. The kernel drops the lock with its process.
class folderLock {
 public:
  // The folder's lock if nobody else holds it; not held when another merge does, or when the
  // folder left the path before it was locked (a merge that has just finished with it).
  static base::Result<folderLock> TryTake(const std::string& path) {
    folderLock lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.fd_ < 0) return base::PathErrno("open", path, errno);
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return folderLock(-1);
      return base::PathErrno("flock", path, errno);
    }
    struct stat locked {}, now {};
    if (::fstat(lock.fd_, &locked) != 0 || ::lstat(path.c_str(), &now) != 0 || locked.st_dev != now.st_dev ||
        locked.st_ino != now.st_ino) {
      return folderLock(-1);
    }
    return lock;
  }
  folderLock(folderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  folderLock& operator=(folderLock&&) = delete;
  ~folderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  explicit folderLock(int fd) : fd_(fd) {}
  int fd_;
};

// The distribution's store folder put aside as "<local>.merging-<pid>" with the link to the
// Windows store in its place, then its contexts copied over from where it went: what the
// distribution's tools write while the copy runs goes to the Windows store, where a copy made
// first and a removal after would have removed it unseen. One exchange where the file system
// swaps a folder for a link; elsewhere a rename and then the link (a kill between leaves the
// folder aside and no link, which the next sync merges and links). A failed copy puts the
// folder back. False when the folder cannot be moved at all: the caller copies, removes and
// links.
base::Result<bool> mergeAndLink(const std::string& local, const std::string& windows) {
  // Taken before the folder moves, so that it is never beside the link unlocked while this runs.
  auto lock = folderLock::TryTake(local);
  if (!lock.ok()) return lock.error();
  if (!lock->held()) return base::Errorf("the contexts of %s are being merged by another sync", local);
  const std::string aside = base::Sprintf("%s.merging-%d", local, static_cast<int>(::getpid()));
  ::unlink(aside.c_str());  // a link left by a killed run of the same number; a folder stays
  if (auto err = symlink(windows, aside)) return err;
  bool exchanged = true;
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, local.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    ::unlink(aside.c_str());
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
      return base::Errorf("exchanging %s for a link to %s: %w", local, windows, base::Errno(e));
    }
    exchanged = false;
    if (::rename(local.c_str(), aside.c_str()) != 0) return false;
  }
  // Puts the folder back where it was (a kill half-way leaves it aside, to be merged later).
  auto putBack = [&](const base::Error& why) {
    const bool back = exchanged ? ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, local.c_str(), RENAME_EXCHANGE) == 0
                                : (::unlink(local.c_str()) == 0 || errno == ENOENT) && ::rename(aside.c_str(), local.c_str()) == 0;
    if (!back) {
      Log().Warnf("syncContextStores: the contexts of %s stay in %s: %v", local, aside, base::Errno(errno));
    } else if (exchanged) {
      ::unlink(aside.c_str());
    }
    return why;
  };
  // A tool may make the folder again before the link stands: what is aside is merged all the
  // same, and the next sync merges the new folder.
  const base::Error linkErr = exchanged ? base::Error() : symlink(windows, local);
  Log().Infof("syncContextStores %s <-> %s: linked %s -> %s, merging from %s", local, windows, local, windows, aside);
  auto from = openStore(aside);
  auto to = openStore(windows);
  // A tool that looked the folder up just before it moved may still finish a write there: the
  // folder is listed again until a pass finds nothing new.
  std::set<std::string> copied;
  for (bool more = true; more;) {
    more = false;
    auto list = from->List();
    base::Error err = list.ok() ? base::Error() : list.error();
    for (size_t i = 0; !err && i < list->size(); i++) {
      const std::string& name = (*list)[i].Name;
      if (copied.count(name)) continue;
      err = copyContext(name, *from, *to);
      copied.insert(name);
      more = true;
    }
    if (err) return putBack(err);
  }
  if (auto err = removeAll(aside)) return err;
  if (linkErr) return linkErr;
  return true;
}

// How a context b of the target stands to the context a of the source, names aside (a copy
// may have been filed under a free name): another context, a whole copy, or a copy cut short
// (the same metadata, and of the TLS files only some, each the same).
enum class copyState { other, whole, partial };

base::Result<copyState> copyStateOf(store::Reader& from, const std::string& a, store::Reader& to, const std::string& b) {
  auto ma = from.GetMetadata(a);
  if (!ma.ok()) return ma.error();
  auto mb = to.GetMetadata(b);
  if (!mb.ok()) return mb.error();
  auto json = [](const store::ValuePtr& v) -> base::Result<std::string> {
    if (!v) return std::string("null");
    return v->MarshalJSON();
  };
  auto ja = json(ma->Metadata), jb = json(mb->Metadata);
  if (!ja.ok()) return ja.error();
  if (!jb.ok()) return jb.error();
  if (*ja != *jb || ma->Endpoints.size() != mb->Endpoints.size()) return copyState::other;
  for (const auto& [name, v] : ma->Endpoints) {
    auto other = mb->Endpoints.find(name);
    if (other == mb->Endpoints.end()) return copyState::other;
    auto ea = json(v), eb = json(other->second);
    if (!ea.ok()) return ea.error();
    if (!eb.ok()) return eb.error();
    if (*ea != *eb) return copyState::other;
  }
  auto fa = from.ListTLSFiles(a);
  if (!fa.ok()) return fa.error();
  auto fb = to.ListTLSFiles(b);
  if (!fb.ok()) return fb.error();
  bool whole = true;
  for (const auto& [endpoint, files] : *fa) {
    auto there = fb->find(endpoint);
    for (const std::string& file : files) {
      if (there == fb->end() || std::find(there->second.begin(), there->second.end(), file) == there->second.end()) {
        whole = false;
        continue;
      }
      auto da = from.GetTLSData(a, endpoint, file);
      if (!da.ok()) return da.error();
      auto db = to.GetTLSData(b, endpoint, file);
      if (!db.ok()) return db.error();
      if (*da != *db) return copyState::other;
    }
  }
  for (const auto& [endpoint, files] : *fb) {
    auto here = fa->find(endpoint);
    for (const std::string& file : files) {
      if (here == fa->end() || std::find(here->second.begin(), here->second.end(), file) == here->second.end())
        return copyState::other;
    }
  }
  return whole ? copyState::whole : copyState::partial;
}

// The copy of a merge that was cut short: a context already filed in the target, under its own
// name or a free one, is not filed again, and one whose copy was cut short is finished there.
base::Error copyContextOnce(const std::string& name, store::Store& source, store::Store& target) {
  for (int n = 0;; n++) {
    const std::string candidate = n == 0 ? name : base::Sprintf("%s-%d", name, n);
    auto free = isContextNameAvailable(target, candidate);
    if (!free.ok()) return free.error();
    if (*free) break;
    auto state = copyStateOf(source, name, target, candidate);
    if (!state.ok()) return state.error();
    if (*state == copyState::whole) return {};
    if (*state == copyState::partial) {
      auto stream = store::Export(name, source);
      base::Error err = store::Import(candidate, target, *stream);
      stream->Close().IgnoreError();  // a failed export already is the import's error
      return err;
    }
  }
  return copyContext(name, source, target);
}

// A merge killed after its exchange leaves the distribution's old store folder beside the link,
// as "<local>.merging-<pid>"; killed before it, a link of that name. Each folder whose lock is
// free is merged into the Windows store (once) and removed; one whose merge still runs is
// locked, and its own. A link is dropped once no process of its number runs: it holds nothing,
// and a merge about to exchange it for the folder would fail.
base::Error mergeLeftovers(const std::string& local, const std::string& windows) {
  const std::string dir = platform::Dir(local);
  const std::string prefix = platform::Base(local) + ".merging-";
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.starts_with(prefix)) found.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const std::string& n : found) {
    std::string_view digits = std::string_view(n).substr(prefix.size());
    int pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    const std::string aside = platform::Join(dir, n);
    auto st = lstatPath(aside);
    if (!st.ok()) continue;
    if (S_ISLNK(st->st_mode)) {
      if (pid != static_cast<int>(::getpid()) && !common::pidfile::Runs(pid)) ::unlink(aside.c_str());
      continue;
    }
    if (!S_ISDIR(st->st_mode)) continue;
    auto lock = folderLock::TryTake(aside);
    if (!lock.ok()) {
      if (base::IsNotExist(lock.error())) continue;  // merged and removed by another sync just now
      return lock.error();
    }
    if (!lock->held()) continue;
    Log().Infof("syncContextStores %s <-> %s: merging %s, left by an earlier merge", local, windows, aside);
    auto from = openStore(aside);
    auto to = openStore(windows);
    auto list = from->List();
    if (!list.ok()) return list.error();
    for (const auto& meta : *list) {
      if (auto err = copyContextOnce(meta.Name, *from, *to)) return err;
    }
    if (auto err = removeAll(aside)) return err;
  }
  return {};
}

}  // namespace

base::Result<bool> equalParentDir(const std::string& a, const std::string& b) {
  auto da = dirINO(platform::Dir(a));
  if (!da.ok()) return da.error();
  auto db = dirINO(platform::Dir(b));
  if (!db.ok()) return db.error();
  return *da == *db && platform::Base(a) == platform::Base(b);
}

base::Result<bool> equalPaths(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ra = resolve(a);
  if (!ra.ok()) return ra.error();
  if (*ra == b) return true;
  auto rb = resolve(b);
  if (!rb.ok()) return rb.error();
  if (*ra == *rb) return true;
  return equalParentDir(*ra, *rb);
}

base::Result<contextSyncStrategy> detectContextSyncStrategy(const std::string& local, const std::string& windows) {
  auto equal = equalPaths(local, windows);
  if (!equal.ok()) return equal.error();
  if (*equal) return contextSyncStrategy::syncNoop;
  auto st = lstatPath(local);
  if (!st.ok()) {
    if (base::IsNotExist(st.error())) return contextSyncStrategy::syncCreateLink;
    return st.error();
  }
  if (!S_ISLNK(st->st_mode)) return contextSyncStrategy::syncMergeAndLink;
  auto target = readLink(local);
  if (!target.ok()) return target.error();
  return *target == windows ? contextSyncStrategy::syncNoop : contextSyncStrategy::syncRetargetLink;
}

base::Result<bool> isContextNameAvailable(store::Store& target, const std::string& name) {
  auto meta = target.GetMetadata(name);
  if (meta.ok()) return false;
  if (engineclient::errdefs::IsNotFound(meta.error())) return true;
  return meta.error();
}

base::Error copyContext(const std::string& name, store::Store& source, store::Store& target) {
  auto stream = store::Export(name, source);
  std::string candidate = name;
  for (int n = 1;; n++) {
    auto free = isContextNameAvailable(target, candidate);
    if (!free.ok()) {
      stream->Close().IgnoreError();  // the lookup's failure is what the caller must hear of
      return free.error();
    }
    if (*free) break;
    candidate = base::Sprintf("%s-%d", name, n);
  }
  base::Error err = store::Import(candidate, target, *stream);
  stream->Close().IgnoreError();  // a failed export already is the import's error
  return err;
}

base::Error copyContexts(store::Store& source, store::Store& target) {
  auto list = source.List();
  if (!list.ok()) return list.error();
  for (const auto& meta : *list) {
    if (auto err = copyContext(meta.Name, source, target)) return err;
  }
  return {};
}

base::Error syncContextStores(const std::string& local, const std::string& windows) {
  Log().Infof("syncContextStores %s <-> %s", local, windows);
  if (auto err = platform::MkdirAll(platform::Dir(local), 0755)) return err;
  if (auto err = platform::MkdirAll(windows, 0755)) return err;
  if (auto err = mergeLeftovers(local, windows)) return err;
  auto strategy = detectContextSyncStrategy(local, windows);
  if (!strategy.ok()) return strategy.error();
  switch (*strategy) {
    case contextSyncStrategy::syncNoop:
      Log().Infof("syncContextStores %s <-> %s: syncNoop", local, windows);
      return {};
    case contextSyncStrategy::syncRetargetLink:
      Log().Infof("syncContextStores %s <-> %s syncRetargetLink", local, windows);
      if (auto err = removeLink(local)) return err;
      break;
    case contextSyncStrategy::syncMergeAndLink: {
      Log().Infof("syncContextStores %s <-> %s syncMergeAndLink", local, windows);
      auto merged = mergeAndLink(local, windows);
      if (!merged.ok()) return merged.error();
      if (*merged) return {};
      auto from = openStore(local);
      auto to = openStore(windows);
      // The distribution's store goes only once every context of it is in the Windows store.
      if (auto err = copyContexts(*from, *to)) return err;
      if (auto err = removeAll(local)) return err;
      break;
    }
    case contextSyncStrategy::syncCreateLink:
      break;
  }
  Log().Infof("syncContextStores %s <-> %s: creating symlink %s -> %s", local, windows, local, windows);
  return symlink(windows, local);
}

base::Error linkPathToWindows(const std::string& windowsPath, std::string linkPath) {
  Log().Infof("linkPathToWindows windowsPath = %s, linkPath = %s", windowsPath, linkPath);
  if (linkPath.starts_with("~")) linkPath = common::homedir::Get() + linkPath.substr(1);
  if (auto err = platform::MkdirAll(platform::Dir(linkPath), 0755)) return err;
  auto equal = equalPaths(windowsPath, linkPath);
  if (!equal.ok()) {
    Log().Warnf("unable to determine if %s and %s are the same path: %v", windowsPath, linkPath, equal.error());
    return {};
  }
  if (*equal) {
    Log().Infof("no need to symlink %s to %s: they are the same path already", linkPath, windowsPath);
    return {};
  }
  auto st = lstatPath(linkPath);
  if (!st.ok()) {
    if (base::IsNotExist(st.error())) return symlink(windowsPath, linkPath);
    return st.error();
  }
  if (!S_ISLNK(st->st_mode)) return base::Errorf("%s already exists and is not a symlink", linkPath);
  auto target = readLink(linkPath);
  if (!target.ok()) return target.error();
  if (*target == windowsPath) return {};
  if (auto err = removeLink(linkPath)) return err;
  return symlink(windowsPath, linkPath);
}

base::Error syncContextStoreCommand(const std::string& windowsStore) {
  return syncContextStores(cli::config::ContextStoreDir(), windowsStore);
}

base::Error syncHomeSubdirCommand(const std::string& windowsFolder) {
  if (auto err = platform::MkdirAll(windowsFolder, 0755)) return base::Wrap(err, base::Sprintf("creating %s", windowsFolder));
  return linkPathToWindows(windowsFolder, platform::Join(common::homedir::Get(), platform::Base(windowsFolder)));
}

base::Error syncFileCommand(const std::string& windowsPath, const std::string& linkPath) {
  return linkPathToWindows(windowsPath, linkPath);
}

}  // namespace norvak::osmason::guestlink
