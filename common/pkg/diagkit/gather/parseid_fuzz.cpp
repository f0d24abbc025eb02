// ParseID on any text: it never crashes, and what it accepts prints back as it parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/diagkit/gather/id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto id = norvak::diagkit::gather::ParseID(text);
  if (id.ok()) {
    auto again = norvak::diagkit::gather::ParseID(id->String());
    if (!again.ok() || again->String() != id->String() || id->String().size() != 51) std::abort();
  }
  return 0;
}
