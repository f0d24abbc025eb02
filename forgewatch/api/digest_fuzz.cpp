// Digests come from the UI's query strings and from archives' descriptors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forgewatch/api/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvak::forgewatch::api::ValidDigest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
