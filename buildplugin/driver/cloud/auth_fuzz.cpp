// The token answers of the remote build service.
#include <cstdint>
#include <string_view>

#include "buildplugin/driver/cloud/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::buildplugin::driver::cloud::decodeTokenAnswer(std::string_view(reinterpret_cast<const char*>(data), size))
      .IgnoreError();
  return 0;
}
