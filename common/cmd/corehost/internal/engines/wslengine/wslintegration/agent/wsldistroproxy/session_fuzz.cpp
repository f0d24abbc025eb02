// A shell session's output as the distribution prints it, read up to a command's end marker.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string marker = "0123456789abcdef";
  markerReader reader(marker);
  size_t consumed = 0;
  for (const std::string& line : norvak::base::Split(in, "\n")) {
    consumed += line.size() + 1;
    auto done = reader.Line(line);
    if (!done) continue;
    // A success ends on the marker line, whose text before the marker is the output's end.
    if (!*done && !norvak::base::Contains(line, marker)) std::abort();
    if (!*done && reader.output().size() > consumed) std::abort();
    break;
  }
  return 0;
}
