// Sizes ("1.5GiB", "512m") from flags, settings and peers.
#include <cstdint>
#include <string_view>

#include "engineclient/units/units.h"

// Feeds arbitrary bytes to both size parsers and formats what FromHumanSize accepts; rejected
// input is a normal outcome, so the result is 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::units;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto n = FromHumanSize(in); n.ok()) (void)HumanSize(static_cast<double>(*n));
  RAMInBytes(in).IgnoreError();
  return 0;
}
