// typeperf's output is reshaped as CSV; any text is stored, sorted or not.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/gather/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::diagkit::gather::formatTypeperf(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
