#include "platform/canonical.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "base/error.h"

namespace norvak::platform {

base::Result<std::string> CanonicalizePath(std::string_view path) {
  if (path == kEmptyPathMarker) return std::string(path);
  std::string p(path);
  if (p.find('\0') != std::string::npos) return base::NewPathError("open", p, base::Errno(EINVAL));
  // O_PATH opens folders and files alike without needing read access to them.
  int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", p, errno);
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  int saved = errno;
  ::close(fd);
  // Without /proc the final name cannot be asked for; the path stands as given.
  if (n < 0) {
    if (saved == ENOENT) return p;
    return base::PathErrno("readlink", p, saved);
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace norvak::platform
