// Log text of any shape: the finder for ASCII texts finds what the Unicode finder finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/obfuscate/obfuscate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::obfuscate;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)URLFromString(text);
  for (char& c : text) c = static_cast<char>(c & 0x7f);
  if (internal::FindURLs(text, false) != internal::FindURLs(text, true)) std::abort();
  return 0;
}
