// The deny list comes from the marketplace's location: any bytes must decode or fail, and the
// patterns it holds, however broken, must never crash the filter.
#include <cstdint>
#include <string>

#include "base/regex.h"
#include "common/pkg/extensions/disallow/disallow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto file = norvak::extensions::disallow::ParseDisallowedExtensions(text);
  if (!file.ok()) return 0;
  for (const auto& pattern : file->Extensions) norvak::base::Regexp::Compile(pattern).IgnoreError();
  return 0;
}
