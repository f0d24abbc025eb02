// The WSL listing comes from the WSL command in UTF-16: decoding and parsing never crash and
// never yield a name beyond the line it came from.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/gather/wsl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = norvak::diagkit::gather::decodeUTF16(std::string(reinterpret_cast<const char*>(data), size));
  auto distros = norvak::diagkit::gather::parseWSL2DistroList(text);
  if (distros.ok()) {
    for (const auto& d : distros.value()) {
      if (d.name.size() > text.size() || d.name.find('\n') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
