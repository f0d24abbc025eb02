// The head of a VHDX file as a file on disk may hold anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win/backend/vhdx/vhdx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvak::win::backend::vhdx::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
