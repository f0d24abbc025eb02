// The statistics service's answers as the publisher decodes them: a body decodes or fails,
// and a decoded one encodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/stats/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  norvak::corehost::stats::RamCpu r;
  if (!norvak::base::json::Unmarshal(body, r) && !norvak::base::json::Marshal(r).ok()) std::abort();
  norvak::corehost::stats::VmDiskUsage d;
  if (!norvak::base::json::Unmarshal(body, d) && !norvak::base::json::Marshal(d).ok()) std::abort();
  return 0;
}
