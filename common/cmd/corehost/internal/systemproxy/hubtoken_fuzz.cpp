// Token service answers and registry API paths.
#include <cstdint>
#include <string_view>

#include "common/cmd/corehost/internal/systemproxy/hubproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  parseTokenAnswer(in).IgnoreError();
  if (auto r = registryRequestFromPath(in); r.ok() && r->namespace_ != kHubNamespace) __builtin_trap();
  return 0;
}
