/*
 * Reads, lists, checks and removes files inside WSL distributions named by share paths. Each of
 * these calls first goes through resolveShare, which yields one root for a running distribution or
 * two for a stopped one, upper layer first, plus a path inside them. The roots are then visited in
 * that order, and the reading calls use whitedOut to leave out what the upper layer hides. No
 * state is kept between calls, so a distribution that starts or stops is seen at the next one.
 */
#include "platform/wslshare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "platform/beneath.h"
#include "platform/env.h"

namespace norvak::platform {
namespace {

// A file that cannot be opened gives an empty string, the same as a blank one; resolveShare relies
// on this to take a missing vm file as "not running".
std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

// The file under root, resolved as if root were "/".
base::Result<std::string> readBeneath(const std::string& root, const std::string& rel) {
  const int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::PathErrno("open", root, errno);
  const int fd = OpenInRoot(dir, rel, O_RDONLY);
  // close may change errno, so the result of the open is kept before it.
  const int e = errno;
  close(dir);
  if (fd < 0) return base::PathErrno("open", rel, e);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int re = errno;
      close(fd);
      return base::PathErrno("read", rel, re);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The name is joined into paths below the WSL folder, so it must stay one component: slashes are
// refused, and the ban on a leading dot rules out "." and "..".
bool validName(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string WslRootDir() {
  std::string dir = Getenv("NORVAK_WSL_DIR");
  if (!dir.empty()) return dir;
  return KnownFoldersRoot() + "/wsl";
}

namespace {

// Where a share path's file lives: the running VM's root, or the stopped distribution's upper
// layer over its imported tree.
struct sharePlace {
  std::vector<std::string> roots;  // the first wins
  std::string inside;              // absolute within each root
};

// \\wsl$\Ubuntu\etc\hosts becomes //wsl$/Ubuntu/etc/hosts, then host wsl$, name Ubuntu and inside
// /etc/hosts; with nothing after the name, inside is "/". The host is compared in lower case, the
// distribution name is used as given.
base::Result<sharePlace> resolveShare(std::string_view unc) {
  std::string p(unc);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  if (!base::HasPrefix(rest, "//")) return base::Errorf("%s is not a WSL share path", unc);
  rest.remove_prefix(2);
  const size_t host_end = rest.find('/');
  const std::string host = base::ToLower(rest.substr(0, host_end));
  if (host_end == std::string_view::npos || (host != "wsl$" && host != "wsl" && host != "wsl.localhost")) {
    return base::Errorf("%s is not a WSL share path", unc);
  }
  rest.remove_prefix(host_end + 1);
  const size_t name_end = rest.find('/');
  const std::string name(rest.substr(0, name_end));
  sharePlace place;
  place.inside = name_end == std::string_view::npos ? "/" : std::string(rest.substr(name_end));
  const std::string root = WslRootDir();
  // An invalid name and an unknown distribution both answer ENOENT, which WslShareDirExists and
  // RemoveAllWslShare turn into "nothing there"; a path that is no share at all stays an error.
  if (!validName(name) || access((root + "/distros/" + name + "/path").c_str(), F_OK) != 0) {
    return base::PathErrno("open", std::string(unc), ENOENT);
  }
  const std::string vm = readSmall(root + "/run/" + name + "/vm");
  // A vm file whose /proc entry is gone counts as stopped, so the layers are used instead.
  if (!vm.empty() && access(("/proc/" + vm + "/root").c_str(), F_OK) == 0) {
    place.roots = {"/proc/" + vm + "/root"};
    return place;
  }
  const std::string install = readSmall(root + "/distros/" + name + "/path");
  place.roots = {install + "/vm/upper", install + "/rootfs"};
  return place;
}

// Whether the upper layer hides rel of the layers below (a whiteout device).
bool whitedOut(const std::string& upper, const std::string& rel) {
  struct stat st;
  const std::string p = upper + "/" + rel;
  // lstat looks at the entry itself, so a link that leads to a device is not taken for a whiteout.
  return lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The folder rel of root, opened within root; -1 with errno set.
int openDirInRoot(const std::string& root, const std::string& rel, int flags) {
  const int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int fd = OpenInRoot(dir, rel, flags | O_DIRECTORY);
  const int e = errno;
  close(dir);
  errno = e;
  return fd;
}

// Removes name below the folder dirfd with everything inside it, never following a link.
base::Error removeAt(int dirfd, const std::string& name) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::Error{} : base::PathErrno("lstat", name, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return base::PathErrno("unlink", name, errno);
    return {};
  }
  // O_NOFOLLOW makes this fail if the entry was swapped for a link after the check above.
  const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", name, errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    close(fd);
    return base::PathErrno("opendir", name, e);
  }
  // One failed child does not stop the rest: the first error is kept and returned after the loop,
  // and the folder itself then stays. fdopendir took over fd, so closedir closes it and no
  // separate close is needed.
  base::Error first;
  while (dirent* ent = readdir(d)) {
    const std::string child = ent->d_name;
    if (child == "." || child == "..") continue;
    if (base::Error err = removeAt(fd, child); err && !first) first = err;
  }
  closedir(d);
  if (first) return first;
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::PathErrno("rmdir", name, errno);
  return {};
}

}  // namespace

base::Result<std::string> ReadWslShareFile(std::string_view unc) {
  auto place = resolveShare(unc);
  if (!place.ok()) return place.error();
  if (place->roots.size() == 1) return readBeneath(place->roots[0], place->inside);
  // Stopped: the upper layer wins unless it hides the file.
  auto upper = readBeneath(place->roots[0], place->inside);
  if (upper.ok()) return upper;
  if (whitedOut(place->roots[0], place->inside)) return base::PathErrno("open", std::string(unc), ENOENT);
  return readBeneath(place->roots[1], place->inside);
}

base::Result<bool> WslShareDirExists(std::string_view unc) {
  auto place = resolveShare(unc);
  if (!place.ok()) return base::IsNotExist(place.error()) ? base::Result<bool>(false) : place.error();
  for (size_t i = 0; i < place->roots.size(); i++) {
    if (i > 0 && whitedOut(place->roots[0], place->inside)) return false;
    const int fd = openDirInRoot(place->roots[i], place->inside, O_PATH);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // Absent and not-a-folder are ordinary answers here; another failure, such as a refused
    // permission, is reported.
    if (errno != ENOENT && errno != ENOTDIR) return base::PathErrno("stat", std::string(unc), errno);
  }
  return false;
}

base::Result<std::vector<std::string>> ListWslShareDir(std::string_view unc) {
  auto place = resolveShare(unc);
  if (!place.ok()) return place.error();
  std::vector<std::string> names;
  bool found = false;
  // With a and a whiteout b above, and a, b and c below, the result is a and c: b is skipped in
  // both passes, and the lower a is already listed.
  for (size_t i = 0; i < place->roots.size(); i++) {
    const int fd = openDirInRoot(place->roots[i], place->inside, O_RDONLY);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return base::PathErrno("open", std::string(unc), errno);
    }
    DIR* d = fdopendir(fd);
    if (!d) {
      const int e = errno;
      close(fd);
      return base::PathErrno("opendir", std::string(unc), e);
    }
    found = true;
    while (dirent* ent = readdir(d)) {
      const std::string n = ent->d_name;
      if (n == "." || n == ".." || std::find(names.begin(), names.end(), n) != names.end()) continue;
      const std::string rel = place->inside + "/" + n;
      if (place->roots.size() > 1 && whitedOut(place->roots[0], rel)) continue;
      names.push_back(n);
    }
    closedir(d);
  }
  // An existing but empty folder gives an empty list; a folder found in no root is an error.
  if (!found) return base::PathErrno("open", std::string(unc), ENOENT);
  return names;
}

base::Error RemoveAllWslShare(std::string_view unc) {
  auto place = resolveShare(unc);
  if (!place.ok()) return base::IsNotExist(place.error()) ? base::Error{} : place.error();
  std::string inside = place->inside;
  while (inside.size() > 1 && inside.back() == '/') inside.pop_back();
  // /home/u/x/ has lost its last slash by now and splits into parent /home/u/ and name x. A path
  // of "/" leaves an empty name.
  const size_t slash = inside.rfind('/');
  const std::string parent = inside.substr(0, slash + 1), name = inside.substr(slash + 1);
  // "." and ".." would aim at the parent folder or above it rather than at an entry in it, so they
  // are refused like the empty name.
  if (name.empty() || name == "." || name == "..") return base::Errorf("%s: refusing to remove a distribution's root", unc);
  for (const std::string& root : place->roots) {
    const int dir = openDirInRoot(root, parent, O_PATH);
    if (dir < 0) {
      if (errno == ENOENT) continue;
      return base::PathErrno("open", std::string(unc), errno);
    }
    base::Error err = removeAt(dir, name);
    close(dir);
    if (err) return err;
  }
  return {};
}

}  // namespace norvak::platform
