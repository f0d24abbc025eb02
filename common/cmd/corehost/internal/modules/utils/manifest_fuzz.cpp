// Index and manifest bytes as a registry or a pulled archive may hold them: reading them
// never fails on their content beyond an error.
#include <cstdint>
#include <string_view>

#include "common/cmd/corehost/internal/modules/utils/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)norvak::corehost::modules::utils::ParseIndex(bytes);
  (void)norvak::corehost::modules::utils::ParseManifest(bytes);
  return 0;
}
