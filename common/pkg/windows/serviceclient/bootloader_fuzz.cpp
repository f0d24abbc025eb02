// The boot configuration listing as the privileged service sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/pkg/windows/serviceclient/serviceclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::windows::serviceclient::ParseBootloader(std::string_view(reinterpret_cast<const char*>(data), size))
      .IgnoreError();
  return 0;
}
