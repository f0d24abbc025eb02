// OpenAI-style request bodies as clients of the inference routes send them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "common/pkg/inference/scheduling/scheduling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::inference::scheduling;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = ParseRequest(body);
  if (r.ok()) {
    // The model named survives a round trip through the record's own encoding.
    auto again = ParseRequest(norvak::base::json::Marshal(*r).value());
    if (!again.ok() || again->Model != r->Model) std::abort();
  }
  (void)backendModeForRequest(body);
  return 0;
}
