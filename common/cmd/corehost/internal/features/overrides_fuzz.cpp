// The developer overrides file as a user or another program may leave it: parsing never fails
// on its content, and what it accepts is written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/cmd/corehost/internal/features/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::features;
  auto got = ParseOverrides(std::string_view(reinterpret_cast<const char*>(data), size));
  auto encoded = norvak::base::json::Marshal(got);
  if (!encoded.ok()) std::abort();
  if (ParseOverrides(*encoded) != got) std::abort();
  return 0;
}
