// WSL's listing of the distributions, as the WSL command prints it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::wslintegration;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto& [name, d] : parseListOutput(in)) {
    if (d.Name != name || name.empty() || d.WSLVersion <= 0) std::abort();
  }
  return 0;
}
