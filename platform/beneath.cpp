/*
 * Opens paths with openat2, so the kernel enforces the chosen boundary during the walk itself, and
 * removes trees through open folder descriptors. Both openers share one retry loop and differ only
 * in their resolve flags. Removal is a mutual recursion: RemoveAllAt unlinks a name or opens it as
 * a folder, removeInside calls RemoveAllAt for each entry in it, and RemoveAllAt then removes the
 * emptied folder.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvak::platform {

namespace {

int Open2(int dirfd, const std::string& rel, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 answers EINVAL to a nonzero mode when nothing is to be created, where openat would
  // ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  // Builds and package managers rename all the time; a few hundred tries outlast any burst.
  constexpr int kTries = 256;
  for (int tries = 1;; tries++) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || tries == kTries) return fd;
  }
}

}  // namespace

int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode, uint64_t resolve) {
  return Open2(dirfd, rel, flags, mode, RESOLVE_BENEATH | resolve);
}

int OpenInRoot(int dirfd, const std::string& rel, int flags, mode_t mode) {
  return Open2(dirfd, rel, flags, mode, RESOLVE_IN_ROOT);
}

namespace {

// Removes everything inside the open folder dirfd.
base::Error removeInside(int dirfd, const std::string& shown) {
  // Opening "." anew gives the stream its own read position and a descriptor closedir may close,
  // while dirfd stays the caller's.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::PathErrno("open", shown, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first, since close may overwrite errno.
    int code = errno;
    ::close(dup);
    return base::PathErrno("readdirent", shown, code);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::PathErrno("readdirent", shown, errno);
      break;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Deleting starts once the listing is complete, so removals cannot disturb the read.
  for (const std::string& n : names) {
    if (auto err = RemoveAllAt(dirfd, n, shown + "/" + n)) return err;
  }
  return {};
}

}  // namespace

base::Error RemoveAllAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux refuses to unlink a folder with EISDIR, POSIX names EPERM; either leads on to opening it
  // as a folder.
  if (errno != EISDIR && errno != EPERM) return base::PathErrno("unlinkat", shown, errno);
  int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    if (errno == ENOENT) return {};
    return base::PathErrno("open", shown, errno);
  }
  base::Error err = removeInside(sub, shown);
  ::close(sub);
  if (err) return err;
  // An entry added since the listing makes this fail with ENOTEMPTY, which is returned.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::PathErrno("unlinkat", shown, errno);
  }
  return {};
}

}  // namespace norvak::platform
