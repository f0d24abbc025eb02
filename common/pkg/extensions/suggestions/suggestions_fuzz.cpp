// The suggestions configuration as the marketplace's location serves it.
#include <cstdint>
#include <string_view>

#include "common/pkg/extensions/suggestions/suggestions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::extensions::suggestions::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size))
      .IgnoreError();
  return 0;
}
