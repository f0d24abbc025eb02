// The WSL command's distribution list comes in UTF-16 from another program: decoding it and
// reading its lines never crashes, and no line is longer than the text or holds a line feed.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/gather/wsl.h"
#include "medicor/selfdiagnose/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = norvak::diagkit::gather::decodeUTF16(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& line : norvak::medicor::selfdiagnose::readLines(text)) {
    if (line.size() > text.size() || line.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
