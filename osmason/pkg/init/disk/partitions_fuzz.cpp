// The partition table comes from a disk tool reading a disk the VM did not write: whatever
// the text, reading it answers a table or an error, and a table read twice is the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "osmason/pkg/init/disk/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::disk;
  auto t = ParsePartitionTable(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t.ok()) return 0;
  auto again = ParsePartitionTable(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!again.ok() || again->partitions.size() != t->partitions.size() || again->label != t->label) std::abort();
  return 0;
}
