// An external program's plan is read whatever it prints.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/gather/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::diagkit::gather::parsePlan(std::string(reinterpret_cast<const char*>(data), size)).IgnoreError();
  return 0;
}
