// The certificate-store stand-in: the current user's system certificate stores as folders.
//
// Folder: NORVAK_CERTSTORE_DIR, else <known-folders root>/.local/certstores. The store "Root"
// is its folder "Root"; each certificate is one regular file holding the certificate's encoded
// (DER) bytes, and the store's order is the files' lexical order. A store that has no folder
// is empty, as a system store opened without "open existing" is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::platform {

std::string CertStoreDir();

// An open store: the certificates it held when it was opened.
class CertStore {
 public:
  CertStore() = default;
  explicit CertStore(std::vector<std::string> certs) : certs_(std::move(certs)) {}
  // The next certificate's encoded bytes; nullopt once none is left.
  std::optional<std::string> Next();

 private:
  std::vector<std::string> certs_;
  size_t next_ = 0;
};

// Opens the current user's system store of that name; a name that is not a single folder
// name, or a store that cannot be read, is refused.
base::Result<CertStore> OpenCurrentUserSystemStore(std::string_view name);

}  // namespace norvak::platform
