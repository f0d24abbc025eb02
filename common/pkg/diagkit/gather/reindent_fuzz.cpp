// HTTP answers of the services are re-indented when they start with JSON.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/gather/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = norvak::diagkit::gather::reindentJSON(std::string(reinterpret_cast<const char*>(data), size));
  // What comes out is one JSON value again. (Not always the same text: the shared decoder
  // reads "-0" as the integer 0.)
  if (out && !norvak::diagkit::gather::reindentJSON(*out)) __builtin_trap();
  return 0;
}
