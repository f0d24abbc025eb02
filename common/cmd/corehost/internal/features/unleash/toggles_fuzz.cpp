// The flag service's answer and the cache file as a peer or a disk may leave them: parsing never
// fails on their content, and what the cache accepts is written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/cmd/corehost/internal/features/unleash/unleash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::features::unleash;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParseToggles(input).IgnoreError();
  auto cache = ParseCache(input);
  if (!cache.ok()) return 0;
  auto encoded = norvak::base::json::MarshalIndent(*cache, "", "  ");
  if (!encoded.ok()) std::abort();
  auto again = ParseCache(*encoded);
  if (!again.ok() || *again != *cache) std::abort();
  return 0;
}
