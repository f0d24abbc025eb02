// A daemon configuration change as a caller sends it: it decodes as an object or not at all.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/cmd/corehost/internal/handlers/engine/engine.h"

using namespace norvak::corehost::handlers::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NorvakdConfiguration changes;
  if (norvak::base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), changes)) return 0;
  auto encoded = norvak::base::json::Marshal(changes);
  if (!encoded.ok()) std::abort();
  NorvakdConfiguration again;
  if (norvak::base::json::Unmarshal(*encoded, again) || again.size() != changes.size()) std::abort();
  return 0;
}
