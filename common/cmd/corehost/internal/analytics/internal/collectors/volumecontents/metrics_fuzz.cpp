// The volume-contents service's count as the heartbeat decodes it: a body decodes or fails, and
// a decoded one encodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/volumecontents/volumecontents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  norvak::corehost::analytics::collectors::volumecontents::Metrics m;
  if (!norvak::base::json::Unmarshal(body, m) && !norvak::base::json::Marshal(m).ok()) std::abort();
  return 0;
}
