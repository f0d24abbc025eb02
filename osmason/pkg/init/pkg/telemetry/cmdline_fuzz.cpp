// The kernel command line or the starter's trace-context file: a value found is one
// piece's text after the key, never holding a separator, and its piece is in the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "osmason/pkg/init/pkg/telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [value, found] = norvak::osmason::init::telemetry::FindValueInProcCmdline(text, "traceparent");
  if (!found) {
    if (!value.empty()) std::abort();
    return 0;
  }
  if (value.find('\0') != std::string::npos) std::abort();
  if (text.find("traceparent=" + value) == std::string_view::npos) std::abort();
  return 0;
}
