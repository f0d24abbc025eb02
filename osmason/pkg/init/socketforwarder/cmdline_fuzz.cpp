// The kernel command line that names the host link, as the host's VM configuration writes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "osmason/pkg/init/socketforwarder/socketforwarder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = norvak::osmason::init::socketforwarder::parseSocketforward(text);
  // Whatever was taken must print again as a URL.
  if (u.ok() && u->has_value()) (void)(*u)->String();
  return 0;
}
