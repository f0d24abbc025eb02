#include "common/pkg/jsonutil/jsonutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/pkg/paths/filepath.h"
#include "platform/atomicwriter.h"

namespace norvak::jsonutil {

base::Error WriteBytes(std::string_view path, std::string_view data, mode_t perm) {
  if (base::Error err = paths::MkdirAll(paths::Dir(path), 0755)) return base::Wrap(err, "saving JSON");
  return platform::atomicwriter::WriteFile(path, data, perm);
}

namespace {

// True when path is a regular file (not a link) with mode perm that holds exactly data.
bool holds(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == perm &&
              static_cast<size_t>(st.st_size) == data.size();
  char buf[16384];
  for (size_t at = 0; same && at < data.size();) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, data.size() - at));
    if (n < 0 && errno == EINTR) continue;
    same = n > 0 && data.substr(at, static_cast<size_t>(n)) == std::string_view(buf, static_cast<size_t>(n));
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

base::Error WriteBytesIfChanged(std::string_view path, std::string_view data, mode_t perm) {
  if (holds(std::string(path), data, perm)) return {};
  return WriteBytes(path, data, perm);
}

base::Result<std::string> ReadBytes(std::string_view path) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", name, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::Wrap(base::PathErrno("read", name, errno), "parsing JSON");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace norvak::jsonutil
