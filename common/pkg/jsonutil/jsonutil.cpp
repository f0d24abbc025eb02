#include "common/pkg/jsonutil/jsonutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/pkg/paths/filepath.h"
#include "platform/atomicwriter.h"

namespace norvak::jsonutil {

base::Error WriteBytes(std::string_view path, std::string_view data, mode_t perm) {
  if (base::Error err = paths::MkdirAll(paths::Dir(path), 0755)) return base::Wrap(err, "saving JSON");
  return platform::atomicwriter::WriteFile(path, data, perm);
}

base::Error WriteBytesIfChanged(std::string_view path, std::string_view data, mode_t perm) {
  if (base::Error err = paths::MkdirAll(paths::Dir(path), 0755)) return base::Wrap(err, "saving JSON");
  return platform::atomicwriter::WriteFileIfChanged(path, data, perm);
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
