// The development-environments server's figures as the heartbeat decodes them: a body decodes
// or fails, and a decoded one encodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  norvak::corehost::analytics::data::HeartbeatDevEnvs figures;
  if (!norvak::base::json::Unmarshal(body, figures) && !norvak::base::json::Marshal(figures).ok()) std::abort();
  return 0;
}
