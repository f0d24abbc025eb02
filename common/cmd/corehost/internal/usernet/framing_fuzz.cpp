// Frames of the VM's link: length headers of both stream framings over arbitrary bytes.
#include <cstdint>
#include <algorithm>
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
    std::vector<std::vector<uint8_t>> frames;
    while (!r.Next(frame)) {
      if (frame.size() > MaxFrame(1500)) __builtin_trap();
      frames.push_back(frame);
    }
    // The reader that never waits, fed in reads of another size, takes the same frames.
    size_t from = 0, taken = 0;
    FrameReader nb(p, MaxFrame(1500));
    bool failed = false;
    for (;;) {
      auto n = nb.ReadSome([&](void* b, size_t room) -> norvak::base::Result<size_t> {
        size_t k = std::min({room, size - from, size_t(61)});
        if (k > 0) std::memcpy(b, data + from, k);
        from += k;
        return k;
      });
      if (!n.ok() || *n == 0) break;
      for (;;) {
        auto t = nb.TakeBuffered(frame);
        if (!t.ok()) {
          failed = true;
          break;
        }
        if (!*t) break;
        if (taken >= frames.size() || frame != frames[taken]) __builtin_trap();
        taken++;
      }
      if (failed) break;
    }
    if (taken != frames.size()) __builtin_trap();
  }
  return 0;
}
