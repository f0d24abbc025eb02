/*
 * Writes a map of names and contents as files below one root folder. WriteTree opens the root and
 * hands its descriptor to WriteOne, which goes down one folder at a time relative to the last
 * descriptor, so a link inside the tree cannot lead the path elsewhere.
 */
#include "osmason/pkg/init/pkg/kubernetes/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::osmason::init::kubernetes {

namespace {

base::Error WriteOne(int root_fd, const std::string& name, const std::string& content, mode_t mode) {
  if (name.empty() || name.starts_with("/")) return base::Errorf("refusing file name %q", name);
  std::vector<std::string> parts;
  // Empty and "." parts drop out, so "etcd//./peer.key" becomes etcd and peer.key; a ".." is
  // refused before any folder is made.
  for (const auto& p : base::Split(name, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return base::Errorf("refusing file name %q", name);
    parts.emplace_back(p);
  }
  if (parts.empty()) return base::Errorf("refusing file name %q", name);
  // A duplicate, because the loop closes each folder it leaves and the root must stay open for the
  // next file.
  int dir = ::dup(root_fd);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(dir);
      return base::Errorf("creating %s: %w", parts[i], base::Errno(e));
    }
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(dir);
    if (next < 0) return base::Errorf("creating %s: %w", parts[i], base::Errno(e));
    dir = next;
  }
  // The mode holds even for a file that was there before with a wider one.
  int fd = ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dir);
  if (fd < 0) return base::Errorf("writing to %s: %w", name, base::Errno(e));
  base::Error err;
  if (::fchmod(fd, mode) != 0) err = base::Errno(errno);
  // A write may take only part: after 4 of 10 bytes the next one starts at offset 4.
  for (size_t off = 0; !err && off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = base::Errno(errno);
    else off += n;
  }
  ::close(fd);
  if (err) return base::Errorf("writing to %s: %w", name, err);
  return {};
}

}  // namespace

mode_t PKIFileMode(const std::string& name) {
  return name.ends_with(".key") || name.ends_with("-key.pem") ? 0600 : 0644;
}

base::Error WriteTree(const std::map<std::string, std::string>& files, const std::string& root,
                      const std::function<mode_t(const std::string&)>& mode_of) {
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return base::Errorf("creating %s: %w", root, base::Errno(errno));
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return base::Errorf("creating %s: %w", root, base::Errno(errno));
  base::Error err;
  // The first failure ends the loop; files written before it stay.
  for (const auto& [name, content] : files) {
    if ((err = WriteOne(root_fd, name, content, mode_of(name)))) {
      err = base::Errorf("writing file %s: %w", name, err);
      break;
    }
  }
  ::close(root_fd);
  return err;
}

}  // namespace norvak::osmason::init::kubernetes
