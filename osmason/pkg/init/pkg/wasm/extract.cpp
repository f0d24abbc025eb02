#include "osmason/pkg/init/pkg/wasm/extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "platform/beneath.h"

namespace norvak::osmason::init::wasm {

namespace fs = std::filesystem;

base::Error CheckName(const std::string& name) {
  if (name.find("../") != std::string::npos || name == ".." || name.ends_with("/..")) {
    return base::Errorf("file name contains '../': %s", name);
  }
  if (name.starts_with("/")) return base::Errorf("file name is absolute: %s", name);
  return {};
}

base::Error WriteAll(int fd, tarcache::Reader& tr) {
  char buf[64 * 1024];
  for (;;) {
    auto got = tr.Read(buf, sizeof(buf));
    if (!got) return got.error() == base::ErrEOF ? base::Error() : got.error();
    for (size_t off = 0; off < *got;) {
      ssize_t n = ::write(fd, buf + off, *got - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno);
      off += static_cast<size_t>(n);
    }
  }
}

base::Result<int> OpenBeneath(int dir, const std::string& target, const std::string& name, mode_t mode) {
  int fd = platform::OpenBeneath(dir, name, O_RDWR | O_CREAT | O_TRUNC, mode, RESOLVE_NO_SYMLINKS);
  if (fd < 0) return base::PathErrno("open", (fs::path(target) / name).string(), errno);
  return fd;
}

}  // namespace norvak::osmason::init::wasm
