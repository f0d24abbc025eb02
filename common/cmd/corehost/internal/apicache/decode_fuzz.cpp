// The engine's lists as the cache records them: a list decodes into ids and names or fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/apicache/apicache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* kind : {"containers", "volumes", "images", "networks", "plugins"}) {
    auto items = norvak::corehost::apicache::DecodeList(kind, body);
    if (!items.ok()) continue;
    for (const auto& i : *items) {
      if (std::string_view(kind) != "containers" && i.names.size() != 1) std::abort();
    }
  }
  return 0;
}
