// Frames from the host through the segment joiner, each packet it writes cut again as the
// kernel's would be, and any bytes as a packet of the device: whatever the frames, every packet
// the joiner writes is one that cuts, into no more bytes than went in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/pkg/netutil/tcpsegments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::netutil;
  // The input is frames behind a 16-bit length, as the link carries them.
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t n = std::min<size_t>(data[at] | size_t(data[at + 1]) << 8, size - at - 2);
    frames.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  size_t in = 0, out = 0;  // the bytes of the frames given, and of the frames cut
  for (const auto& f : frames) in += f.size();
  SegmentJoiner joiner([&](const iovec* pieces, int count) -> norvak::base::Error {
    std::vector<uint8_t> packet;
    for (int i = 0; i < count; i++) {
      auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
      packet.insert(packet.end(), p, p + pieces[i].iov_len);
    }
    auto err = CutPacket(packet, [&](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
      out += head.size() + payload.size();
      return norvak::base::Error{};
    });
    if (err) std::abort();  // a packet the joiner wrote is one the kernel would take
    return norvak::base::Error{};
  });
  auto copies = frames;  // the joiner may change the frames it holds
  for (auto& f : copies) {
    if (joiner.Add(f.data(), f.size())) std::abort();
  }
  if (joiner.Flush()) std::abort();
  // A joined run leaves its frames' padding behind, nothing more.
  if (out > in) std::abort();
  std::vector<uint8_t> packet(data, data + size);
  CutPacket(packet, [](std::span<const uint8_t>, std::span<const uint8_t>) { return norvak::base::Error{}; })
      .IgnoreError();  // any bytes as a packet of the device: an error is fine, a crash is not
  return 0;
}
