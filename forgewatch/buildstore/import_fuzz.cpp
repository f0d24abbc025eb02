// An exported build-record archive as a user imports it: the decompressor, the tar reader, the
// layout's index, nested indexes, manifests and records in both JSON forms.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "forgewatch/buildstore/store.h"

namespace bs = norvak::forgewatch::buildstore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Removed when the run ends: a fuzz run leaves nothing in the temporary folder.
  static const struct scratch {
    std::string path;
    ~scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } dir{[] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvak-fuzz-import-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }()};
  const std::string& root = dir.path;
  static auto store = bs::Store::New(norvak::base::Context::Background(), {root});
  if (!store.ok()) return 0;
  size_t off = 0;
  auto refs = (*store)->Import(norvak::base::Context::Background(), [&](char* buf, size_t n) {
    const size_t k = std::min(n, size - off);
    std::copy(data + off, data + off + k, buf);
    off += k;
    return norvak::base::Result<size_t>(k);
  });
  (void)refs.ok();
  (*store)->gc();
  return 0;
}
