// The image tools' output as the digest route reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/handlers/images/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  auto digest = norvak::corehost::handlers::images::DigestFromOutput(out);
  // A digest is a trimmed part of one line of the output.
  if (digest.ok() && (digest->find('\n') != std::string::npos || out.find(*digest) == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
