// "Content-Range" values of ranged blob answers, as any server writes them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registry/client/transport/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::registry::client::transport::ParseContentRange;
  if (size < 1) return 0;
  // The first byte picks the offset asked for: 0-255.
  const std::string header(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto total = ParseContentRange(header, data[0]);
  // A known total is never below the offset asked for.
  if (total.ok() && *total != -1 && *total <= static_cast<int64_t>(data[0])) std::abort();
  return 0;
}
