// The disk usage file kindling writes inside the VM.
#include <cstdint>
#include <string>

#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::wslprovisioner;
  (void)decodeStats(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
