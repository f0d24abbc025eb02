/*
 * Reads a whole certificate store into memory when it is opened: the name is checked, the folder
 * listed, the paths sorted and each file read. CertStore then hands out those copies one by one,
 * so later changes on disk do not show in an open store.
 */
#include "platform/certstore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "platform/env.h"

namespace norvak::platform {

std::string CertStoreDir() {
  std::string dir = Getenv("NORVAK_CERTSTORE_DIR");
  if (!dir.empty()) return dir;
  return KnownFoldersRoot() + "/.local/certstores";
}

std::optional<std::string> CertStore::Next() {
  if (next_ >= certs_.size()) return std::nullopt;
  return certs_[next_++];
}

base::Result<CertStore> OpenCurrentUserSystemStore(std::string_view name) {
  // The name becomes one path element; a slash or ".." would lead to a folder other than a direct
  // child of the store folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Errorf("invalid store name %q", std::string(name));
  }
  const std::string folder = CertStoreDir() + "/" + std::string(name);
  std::error_code ec;
  std::vector<std::string> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  // A failed listing also ends the loop, so ec is judged here.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::PathErrno("open", folder, ec.value());
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> certs;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return base::PathErrno("read", path, errno);
    certs.push_back(std::move(bytes).str());
  }
  return CertStore(std::move(certs));
}

}  // namespace norvak::platform
