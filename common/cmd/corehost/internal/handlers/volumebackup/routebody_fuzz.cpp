// The /volume route bodies as the UI sends them: the first byte picks the route (cloud,
// registry, schedule); decoding and checking never crash whatever the rest holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/cmd/corehost/internal/handlers/volumebackup/volumebackup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kRoutes[] = {"cloud", "registry", "schedule"};
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  norvak::corehost::handlers::volumebackup::DecodeRouteBody(kRoutes[data[0] % 3], body).IgnoreError();
  return 0;
}
