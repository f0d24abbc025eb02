// The experiments service's answer as a peer may send it: parsing never fails on its content,
// and what it accepts, written back, reads again as the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/cmd/corehost/internal/experiments/vwo/vwo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::experiments::vwo;
  auto got = ParseFeature(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got.ok()) return 0;
  auto encoded = norvak::base::json::Marshal(*got);
  if (!encoded.ok()) std::abort();
  auto again = ParseFeature(*encoded);
  if (!again.ok()) std::abort();
  auto reencoded = norvak::base::json::Marshal(*again);
  if (!reencoded.ok() || *reencoded != *encoded) std::abort();
  return 0;
}
