// flags.json as a user or another program may have written it.
#include <cstdint>
#include <string_view>

#include "common/cmd/corehost/internal/inject/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto flags = norvak::corehost::inject::decodeFlags(std::string_view(reinterpret_cast<const char*>(data), size),
                                                     "flags.json");
  // A file that decodes names a port, when it names one.
  if (flags.ok() && flags->SegmentPort && (*flags->SegmentPort < 0 || *flags->SegmentPort > 65535)) __builtin_trap();
  return 0;
}
