// TCP segments between a link's frames and large packets. A TAP device opened with a virtio-net
// header before each packet takes and gives packets of up to 64 KiB that stand for many TCP
// segments of one flow, and a user-space TCP takes a large segment as readily as a small one:
// each then does its per-packet work (and its acknowledgements) once per run of segments
// instead of once per 1.5 KiB frame, while the link between them keeps frames of its MTU.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace norvak::netutil {

// What the device puts before each packet it gives and wants before each one it takes; its
// 16-bit fields are in this machine's byte order, as the kernel's legacy header has them.
struct VirtioNetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
static_assert(sizeof(VirtioNetHeader) == 10);

constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGSONone = 0;
constexpr uint8_t kGSOTCPv4 = 1;
constexpr uint8_t kGSOTCPv6 = 4;

// Joins each run of consecutive, in-order segments of one TCP flow among the frames it is given
// into one packet, behind the header that says how a device is to cut it again at the run's
// first segment size. A segment joins only with its checksum right (a kernel checks no joined
// packet's; but see Sums), the same addresses, ports, acknowledgement, window, options and IP
// fields as the run's first, no flag but ACK and PSH, and no more payload than the first; a PSH
// or a shorter segment ends the run, and so does the size an IP packet may have. Anything else
// is written alone, as it came, after the run before it: frames keep their order.
class SegmentJoiner {
 public:
  // Writes one packet: pieces[0] is its header.
  using Writer = std::function<base::Error(const iovec* pieces, int count)>;
  // Whether a segment's checksum must be right for it to join. A taker that verifies no
  // checksum of the frames it is given alone gains nothing from the check, which reads every
  // byte of every segment: a wrong one would reach it as it is either way.
  enum class Sums { kChecked, kTakerTrusts };
  // A joined IP packet holds at most maxPacket bytes (what the taker of the frames takes).
  explicit SegmentJoiner(Writer write, size_t maxPacket = 0xffff, Sums sums = Sums::kChecked)
      : write_(std::move(write)), maxPacket_(maxPacket), sums_(sums) {}

  // The frame's bytes stay where they are, and may be changed, until the next Flush.
  base::Error Add(uint8_t* frame, size_t n);
  // Writes the run held, if any.
  base::Error Flush();

 private:
  base::Error Write(uint8_t* frame, size_t n);

  Writer write_;
  size_t maxPacket_;
  Sums sums_;
  VirtioNetHeader header_;
  std::vector<iovec> pieces_;
  // The run held: its first frame, that frame's layout and what the next segment must be.
  uint8_t* first_ = nullptr;
  size_t firstLen_ = 0;  // the frame as it came, with any padding
  size_t l3_ = 0, l4_ = 0, data_ = 0, end_ = 0;
  bool v6_ = false;
  uint32_t nextSeq_ = 0;
  size_t segment_ = 0;  // the first segment's payload
  size_t payload_ = 0;  // every segment's payload
  size_t segments_ = 0;
  bool push_ = false;
};

// Hands each frame of a packet the device gave (its header first) to emit as its headers and its
// payload: a packet of many segments cut at its segment size, each frame with its own lengths,
// sequence number, flags and checksums; a packet of one, as it is, its checksum completed where
// the kernel left that to the device. A packet that cannot be cut is an error, and nothing of it
// is emitted.
using FrameSink = std::function<base::Error(std::span<const uint8_t> head, std::span<const uint8_t> payload)>;
base::Error CutPacket(std::span<uint8_t> packet, const FrameSink& emit);

}  // namespace norvak::netutil
