// A peer's byte stream: frames are read until the first failure, and each frame read is written
// again by a framer of its own, which must take whatever the reader accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buildplugin/spdystream/spdy/spdy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::buildplugin::spdystream::spdy;
  size_t pos = 0;
  size_t written = 0;
  auto reader = Framer::NewFramer(
      [](const void*, size_t n) -> norvak::base::Result<size_t> { return n; },
      [&](void* b, size_t n) -> norvak::base::Result<size_t> {
        if (pos == size) return norvak::base::ErrEOF;
        // Small reads, so that frames and header blocks straddle them.
        n = std::min({n, size - pos, size_t{7}});
        std::memcpy(b, data + pos, n);
        pos += n;
        return n;
      });
  auto writer = Framer::NewFramer(
      [&](const void*, size_t n) -> norvak::base::Result<size_t> {
        written += n;
        return n;
      },
      [](void*, size_t) -> norvak::base::Result<size_t> { return norvak::base::ErrEOF; });
  if (!reader.ok() || !writer.ok()) std::abort();
  while (true) {
    auto f = (*reader)->ReadFrame();
    if (!f.ok()) break;
    if ((*writer)->WriteFrame(**f)) std::abort();
  }
  return 0;
}
