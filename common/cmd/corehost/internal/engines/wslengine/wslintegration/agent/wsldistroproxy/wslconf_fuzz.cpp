// A distribution's /etc/wsl.conf as the distribution holds it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/wslconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = loadWslConfWithOverrides(in);
  if (!doc.ok()) return 0;
  // What is written back reads back to the same document.
  auto again = loadWslConfWithOverrides(doc->String());
  if (!again.ok() || again->String() != doc->String()) std::abort();
  GetCrossDistroRoot(*doc).IgnoreError();
  return 0;
}
