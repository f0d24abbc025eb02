// The mount manager's state file as a restart reads it: whatever it accepts it writes back the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "osmason/pkg/guestlink/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace gl = norvak::osmason::guestlink;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = gl::parseMountsFile(text);
  if (!entries.ok()) return 0;
  auto again = gl::parseMountsFile(gl::formatMountsFile(*entries));
  if (!again.ok() || again->size() != entries->size()) std::abort();
  for (size_t i = 0; i < entries->size(); i++) {
    const auto& a = (*entries)[i];
    const auto& b = (*again)[i];
    // A name holding "/" loses what follows it; everything else survives the round trip.
    if (a.source != b.source || a.name != b.name) std::abort();
  }
  return 0;
}
