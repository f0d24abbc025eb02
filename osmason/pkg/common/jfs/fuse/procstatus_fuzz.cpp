// A process's status record as the kernel writes it, or anything a process file holds: the
// parent it names is a pid or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "osmason/pkg/common/jfs/fuse/jfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto ppid = norvak::osmason::common::jfs::fuse::parentPid(in);
  if (ppid && *ppid < 0) std::abort();
  return 0;
}
