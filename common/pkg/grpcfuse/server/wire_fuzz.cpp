// A write's request comes from the virtual machine, which anyone inside may drive: whatever
// its bytes and however they were cut into slices, ParseWriteCall answers as protobuf does.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/pkg/grpcfuse/server/wire_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte tells how to cut the rest into slices: every (b % 16) + 1 bytes, or whole.
  if (size == 0) return 0;
  const size_t step = data[0] & 0x80 ? (data[0] & 0x0F) + 1 : 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<size_t> cuts;
  for (size_t at = step; step > 0 && at < bytes.size(); at += step) cuts.push_back(at);
  if (!norvak::grpcfuse::server::testing::DiffersFromProtobuf(bytes, cuts).empty()) std::abort();
  return 0;
}
