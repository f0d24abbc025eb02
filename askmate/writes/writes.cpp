/*
 * Replaces a file in stages: check and clean the path, copy what is there to a backup, then
 * truncate and write the target. Each open goes through one descriptor of the working directory,
 * and a failure returns before the next stage, so an existing file is truncated only once its
 * backup has been written.
 */
#include "askmate/writes/writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/beneath.h"
#include "platform/filepath.h"

namespace norvak::askmate::writes {

namespace {

// Closes the descriptor on every return path; a negative value means the open failed and nothing
// is closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take fewer bytes than offered; a call interrupted by a signal is
// repeated. shown is only the name for the error text.
base::Error writeAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("write", shown, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error readAll(int fd, std::string& out, const std::string& shown) {
  char buf[64 << 10];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("read", shown, errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

// A name beneath the root that nothing holds yet; a link counts as taken.
bool taken(int root, const std::string& rel) {
  struct stat st{};
  return ::fstatat(root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

base::Error WriteFile(const std::string& workingDir, const std::string& path, const std::string& content) {
  if (path.find("..") != std::string::npos) return base::Error::New("file must be in the current directory");
  // The leading slash anchors the path at the root before cleaning, and substr drops it again:
  // "/abs.txt" becomes "//abs.txt", then "/abs.txt", then "abs.txt".
  std::string rel = platform::Clean("/" + path).substr(1);
  const std::string target = platform::Join(workingDir, path);
  if (rel.empty()) return base::PathErrno("open", target, EISDIR);
  Fd root{::open(workingDir.empty() ? "." : workingDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return base::PathErrno("open", workingDir, errno);
  Fd old{platform::OpenBeneath(root.fd, rel, O_RDONLY)};
  // ENOENT alone means there is nothing to back up; other failures, such as a refused link, end
  // the write here.
  if (old.fd < 0 && errno != ENOENT) return base::PathErrno("open", target, errno);
  if (old.fd >= 0) {
    std::string bytes;
    if (auto err = readAll(old.fd, bytes, target)) return err;
    std::string backup = rel + ".bak";
    while (taken(root.fd, backup)) backup += ".bak";
    // O_EXCL makes this fail, not overwrite, if the name was taken since the check above.
    Fd out{platform::OpenBeneath(root.fd, backup, O_WRONLY | O_CREAT | O_EXCL, 0644)};
    if (out.fd < 0) return base::PathErrno("open", platform::Join(workingDir, backup), errno);
    if (auto err = writeAll(out.fd, bytes, backup)) return err;
  }
  Fd out{platform::OpenBeneath(root.fd, rel, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  if (out.fd < 0) return base::PathErrno("open", target, errno);
  return writeAll(out.fd, content, target);
}

}  // namespace norvak::askmate::writes
