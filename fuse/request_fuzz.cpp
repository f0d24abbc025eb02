// Fuzz target for the decoding of requests as the kernel sends them: header, input
// record, names and payload, then the debug printer of the decoded record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuse/request.h"

using norvak::fuse::InHeader;
using norvak::fuse::request;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(InHeader)) return 0;
  // The server reads into a buffer at least as large as its inline copy of small requests.
  std::vector<uint64_t> storage((std::max(size, norvak::fuse::smallInputSize) + 7) / 8, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(storage.data());
  std::memcpy(bytes, data, size);
  request r;
  r.inputBuf = {bytes, size};
  r.inHeader = reinterpret_cast<const InHeader*>(bytes);
  r.parse(size);
  if (r.status.Ok() && r.handler != nullptr && r.handler->DecodeIn != nullptr && r.inData != nullptr) {
    (void)r.handler->DecodeIn(r.inData);
  }
  return 0;
}
