// Frames of the VM's link: length headers of both stream framings over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/cmd/corehost/internal/usernet/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::usernet;
  for (Protocol p : {Protocol::Quarlen, Protocol::Qemu}) {
    size_t at = 0;
    FrameReader r(p, MaxFrame(1500), [&](void* b, size_t n) -> norvak::base::Result<size_t> {
      if (at == size) return norvak::base::ErrEOF;
      // Short reads, as a stream delivers them.
      size_t k = std::min({n, size - at, size_t(97)});
      std::memcpy(b, data + at, k);
      at += k;
      return k;
    });
    std::vector<uint8_t> frame;
    while (!r.Next(frame)) {
      if (frame.size() > MaxFrame(1500)) __builtin_trap();
    }
  }
  return 0;
}
