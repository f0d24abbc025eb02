#include "platform/wslshare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "platform/beneath.h"
#include "platform/env.h"

namespace norvak::platform {
namespace {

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

base::Result<std::string> ReadWslShareFile(std::string_view unc) {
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
  const std::string inside = name_end == std::string_view::npos ? "/" : std::string(rest.substr(name_end));
  const std::string root = WslRootDir();
  if (!validName(name) || access((root + "/distros/" + name + "/path").c_str(), F_OK) != 0) {
    return base::PathErrno("open", std::string(unc), ENOENT);
  }
  const std::string vm = readSmall(root + "/run/" + name + "/vm");
  if (!vm.empty() && access(("/proc/" + vm + "/root").c_str(), F_OK) == 0) {
    return readBeneath("/proc/" + vm + "/root", inside);
  }
  // Stopped: the upper layer wins unless it hides the file (a whiteout device).
  const std::string install = readSmall(root + "/distros/" + name + "/path");
  auto upper = readBeneath(install + "/vm/upper", inside);
  if (upper.ok()) return upper;
  struct stat st;
  const std::string whiteout = install + "/vm/upper" + inside;
  if (lstat(whiteout.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return base::PathErrno("open", std::string(unc), ENOENT);
  return readBeneath(install + "/rootfs", inside);
}

}  // namespace norvak::platform
