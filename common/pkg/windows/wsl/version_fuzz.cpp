// Version lines as WSL prints them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "common/pkg/windows/wsl/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::windows::wsl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto v : {ParseWSLVersion(in), ParseKernelVersion(in)}) {
    if (!v.ok()) continue;
    // Only numbers and dots come out.
    for (char c : *v) {
      if (c != '.' && (c < '0' || c > '9')) std::abort();
    }
  }
  return 0;
}
