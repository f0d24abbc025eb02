// Index and manifest bytes as a registry or a pulled archive may hold them: reading them
// never fails on their content beyond an error.
#include <cstdint>
#include <string_view>

#include "common/cmd/corehost/internal/modules/utils/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  norvak::corehost::modules::utils::ParseIndex(bytes).IgnoreError();
  norvak::corehost::modules::utils::ParseManifest(bytes).IgnoreError();
  return 0;
}
