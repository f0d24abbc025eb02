// Group files as a distribution may hold them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "osmason/pkg/common/user/user.h"

// Feeds arbitrary bytes to ParseGroupFilter as group-file text; returned errors are ignored, so
// only a crash or sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  norvak::osmason::common::user::ParseGroupFilter(
      &in, [](const norvak::osmason::common::user::Group& g) { return g.Name == "norvak"; }).IgnoreError();
  return 0;
}
