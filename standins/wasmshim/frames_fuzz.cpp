// What the container runtime sends the shim over its socket: any bytes, in one read or in many.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "standins/wasmshim/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> buf(10 + MESSAGE_MAX);
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  client c{};
  c.fd = sink;
  c.buf = buf.data();
  // The first byte splits the input into the reads it arrives in.
  const size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
  for (size_t off = size > 0 ? 1 : 0; off < size; off += chunk) {
    const size_t n = std::min(chunk, size - off);
    if (c.have + n > buf.size()) break;
    std::memcpy(c.buf + c.have, data + off, n);
    c.have += n;
    const int r = serve_frames(&c);
    if (r != 0 && r != 1 && r != -1) __builtin_trap();
    if (c.have > buf.size()) __builtin_trap();
    if (r != 0) break;
  }
  return 0;
}
