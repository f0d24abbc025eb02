// The account service's instance lists.
#include <cstdint>
#include <string_view>

#include "buildplugin/driver/cloud/cloud.h"

// Feeds raw bytes to decodeInstances and, when they decode, calls Arch on each entry; a decoding
// error is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = norvak::buildplugin::driver::cloud::decodeInstances(std::string_view(reinterpret_cast<const char*>(data), size));
  if (list.ok()) {
    for (const auto& b : *list) (void)b.Arch();
  }
  return 0;
}
