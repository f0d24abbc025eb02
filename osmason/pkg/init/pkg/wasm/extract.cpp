#include "osmason/pkg/init/pkg/wasm/extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"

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
  open_how how{};
  how.flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    return base::PathErrno("open", (fs::path(target) / name).string(), errno);
  }
}

}  // namespace norvak::osmason::init::wasm
