#include "osmason/pkg/init/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace norvak::osmason::init {

namespace {

namespace fs = std::filesystem;

base::Error WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // O_NOFOLLOW: a link planted at the name never redirects the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErrno("open", path, errno);
  ::fchmod(fd, mode);
  ssize_t n = ::write(fd, content.data(), content.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) return base::PathErrno("write", path, e);
  return {};
}

bool IsPrivateKey(const std::string& name, const std::string& content) {
  return name.ends_with(".key") || content.find("PRIVATE KEY-----") != std::string::npos;
}

// The name as a path below dir, or an error when it would not stay there.
base::Result<fs::path> Beneath(const fs::path& dir, const std::string& name) {
  fs::path p(name);
  if (name.empty() || p.is_absolute()) return base::Errorf("refusing client file %q: not a relative name", name);
  for (const auto& part : p) {
    if (part == "..") return base::Errorf("refusing client file %q: it holds \"..\"", name);
  }
  fs::path clean = p.lexically_normal();
  if (clean.empty() || clean == "." || *clean.begin() == "..") {
    return base::Errorf("refusing client file %q: it leaves the folder", name);
  }
  // No folder on the way may be a link that leads elsewhere.
  fs::path at = dir;
  for (const auto& part : clean.parent_path()) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(at, ec)) return base::Errorf("refusing client file %q: it leaves the folder", name);
  }
  return dir / clean;
}

}  // namespace

base::Error WriteClientCertificates(const std::string& dir, const std::map<std::string, std::string>& client) {
  for (const auto& [name, content] : client) {
    auto path = Beneath(dir, name);
    if (!path) return path.error();
    std::string parent = path->parent_path().string();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::Errorf("creating %s: %v", parent, base::Error::New(ec.message()));
    if (auto err = WriteFile(path->string(), content, IsPrivateKey(name, content) ? 0600 : 0644)) {
      return base::Errorf("writing file %s: %w", path->string(), err);
    }
  }
  return {};
}

base::Error MergeAuthorities(const std::string& bundle, const std::string& authorities) {
  std::string orig = bundle + ".orig";
  std::error_code ec;
  if (!fs::exists(orig, ec)) {
    fs::rename(bundle, orig, ec);
    if (ec) return base::Errorf("renaming %s to %s: %v", bundle, orig, base::Error::New(ec.message()));
  }
  std::ifstream in(orig, std::ios::binary);
  if (!in) return base::Errorf("reading file %s: %w", orig, base::ErrNotExist);
  std::stringstream s;
  s << in.rdbuf();
  // Written beside and renamed over, so that no reader ever sees half a bundle.
  std::string tmp = bundle + ".tmp";
  if (auto err = WriteFile(tmp, s.str() + authorities, 0644)) {
    return base::Errorf("writing combined certs to file %s: %w", bundle, err);
  }
  fs::rename(tmp, bundle, ec);
  if (ec) return base::Errorf("writing combined certs to file %s: %v", bundle, base::Error::New(ec.message()));
  return {};
}

}  // namespace norvak::osmason::init
