// The store's index, as a crash or a user's edit may have left it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvak-fuzz-dbjson-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }()};
  const std::string& root = dir.path;
  {
    std::ofstream out(root + "/db.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto store = bs::Store::New(norvak::base::Context::Background(), {root});
  if (store.ok()) (void)(*store)->List().size();
  return 0;
}
