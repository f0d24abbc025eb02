// Mount tables as the kernel writes them, escapes included.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "osmason/pkg/common/mountinfo/mountinfo.h"

// Feeds the same bytes to the table reader and the uid map test. Parse errors are expected and
// dropped, so only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  norvak::osmason::common::mountinfo::GetMountsFromReader(in).IgnoreError();
  (void)norvak::osmason::common::mountinfo::UserNSFromUIDMap(std::string(reinterpret_cast<const char*>(data), size), true);
  return 0;
}
