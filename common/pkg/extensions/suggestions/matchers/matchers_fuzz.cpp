// The command-line tool's statistics lines.
#include <cstdint>
#include <string_view>

#include "common/pkg/extensions/suggestions/matchers/matchers.h"

// Feeds arbitrary bytes to the statistics parser. An error result is an accepted outcome, so it is
// discarded; only a crash or a sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::extensions::suggestions::matchers::ParseStats(
      std::string_view(reinterpret_cast<const char*>(data), size)).IgnoreError();
  return 0;
}
