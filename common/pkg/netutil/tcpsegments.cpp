/*
 * Joins small TCP segments into large packets and cuts large packets back into frames, with shared
 * parsing and checksum helpers. ParseTCP yields offsets checked against the frame's size, and
 * later header accesses rely on them. Add extends the held run, replaces it, or flushes it and
 * writes the frame alone; Flush patches the first frame's headers and writes the gathered pieces.
 * The run consists of pointers into the caller's frames, so these must stay alive until it is
 * flushed, and a final Flush is needed to get the last run out. CutPacket keeps no state between
 * calls.
 */
#include "common/pkg/netutil/tcpsegments.h"

#include <cstring>
#include <optional>

#include "base/format.h"

namespace norvak::netutil {
namespace {

constexpr size_t kEthernet = 14;
constexpr uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;
// Ethernet, IPv4 with every option (or IPv6) and TCP with every option.
constexpr size_t kMaxHeaders = kEthernet + 60 + 60;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}

// Where a TCP segment's parts begin in its frame; `end` is the IP packet's end, before any
// padding of the frame.
struct Layout {
  bool v6 = false;
  size_t l3 = kEthernet, l4 = 0, data = 0, end = 0;
};

// A TCP segment over IPv4 (not a fragment) or over IPv6 without extension headers.
std::optional<Layout> ParseTCP(const uint8_t* f, size_t n) {
  if (n < kEthernet) return std::nullopt;
  Layout l;
  const uint8_t* ip = f + kEthernet;
  const uint16_t type = Get16(f + 12);
  if (type == 0x0800) {
    if (n < kEthernet + 20 || ip[0] >> 4 != 4 || ip[9] != 6) return std::nullopt;
    const size_t ihl = size_t(ip[0] & 0xf) * 4, total = Get16(ip + 2);
    // The total length comes from the packet, so it is held against n before end is derived from
    // it; a frame longer than that is merely padded.
    if (ihl < 20 || total < ihl + 20 || kEthernet + total > n) return std::nullopt;
    if ((Get16(ip + 6) & 0x3fff) != 0) return std::nullopt;  // more fragments, or an offset
    l.l4 = kEthernet + ihl;
    l.end = kEthernet + total;
  } else if (type == 0x86dd) {
    if (n < kEthernet + 40 || ip[0] >> 4 != 6 || ip[6] != 6) return std::nullopt;
    const size_t payload = Get16(ip + 4);
    if (payload < 20 || kEthernet + 40 + payload > n) return std::nullopt;
    l.v6 = true;
    l.l4 = kEthernet + 40;
    l.end = l.l4 + payload;
  } else {
    return std::nullopt;
  }
  // The header length is in the top four bits, in units of 4 bytes: 5 means 20. Both branches have
  // ensured 20 bytes of TCP, so byte 12 can be read.
  const size_t tcp = size_t(f[l.l4 + 12] >> 4) * 4;
  if (tcp < 20 || l.l4 + tcp > l.end) return std::nullopt;
  l.data = l.l4 + tcp;
  return l;
}

// The ones' complement sum of bytes taken as 16-bit words in memory order, the bytes starting
// at an even offset of what is summed; Fold gives it as 16 bits, again in memory order.
uint64_t Accumulate(const uint8_t* p, size_t n, uint64_t sum) {
  // In ones' complement a carry out of the top is worth 1 at the bottom. The sum has wrapped
  // exactly when it is below v.
  auto add = [&sum](uint64_t v) {
    sum += v;
    sum += sum < v;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    add(v);
  }
  // The zeros after the last 0 to 7 bytes keep them in memory order and pad an odd byte as the
  // checksum requires.
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  add(tail);
  return sum;
}

uint16_t Fold(uint64_t sum) {
  // Two rounds, because the first can carry again: 0xffffffff + 0xffffffff is 0x1fffffffe, which
  // the second brings to 0xffffffff. The 16-bit steps work likewise.
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void StoreSum(uint8_t* p, uint16_t sum) { std::memcpy(p, &sum, 2); }

// The sum of the pseudo-header that a TCP checksum covers, for a segment of `length` bytes
// (header and payload).
uint64_t PseudoSum(const uint8_t* f, const Layout& l, size_t length) {
  if (l.v6) {
    const uint8_t rest[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                             0, 0, 0, 6};
    // The 32 bytes at offset 8 are both IPv6 addresses; IPv4 has its 8 bytes of addresses at
    // offset 12.
    return Accumulate(rest, sizeof rest, Accumulate(f + l.l3 + 8, 32, 0));
  }
  const uint8_t rest[4] = {0, 6, uint8_t(length >> 8), uint8_t(length)};
  return Accumulate(rest, sizeof rest, Accumulate(f + l.l3 + 12, 8, 0));
}

bool ChecksumRight(const uint8_t* f, const Layout& l) {
  // The stored checksum is part of this sum, and it complements the rest, so an intact segment
  // folds to all ones.
  return Fold(Accumulate(f + l.l4, l.end - l.l4, PseudoSum(f, l, l.end - l.l4))) == 0xffff;
}

void SetIPv4Checksum(uint8_t* f, const Layout& l) {
  uint8_t* ip = f + l.l3;
  // The field counts as zero while its own header is summed.
  ip[10] = ip[11] = 0;
  StoreSum(ip + 10, static_cast<uint16_t>(~Fold(Accumulate(ip, l.l4 - l.l3, 0))));
}

}  // namespace

base::Error SegmentJoiner::Write(uint8_t* frame, size_t n) {
  header_ = VirtioNetHeader{};
  // An all-zero header asks for no cutting and no checksum work. The array lives on the stack, so
  // the writer may use the pieces only during the call.
  const iovec pieces[2] = {{&header_, sizeof header_}, {frame, n}};
  return write_(pieces, 2);
}

base::Error SegmentJoiner::Add(uint8_t* f, size_t n) {
  const auto l = ParseTCP(f, n);
  // IPv4 options are not compared: a segment with any goes alone.
  const bool joinable = l && l->data < l->end && (f[l->l4 + 13] & ~(kACK | kPSH)) == 0 && (f[l->l4 + 13] & kACK) &&
                        (l->v6 || l->l4 == l->l3 + 20) && (sums_ == Sums::kTakerTrusts || ChecksumRight(f, *l));
  if (!joinable) {
    // The run goes out first, or this frame would overtake earlier ones.
    if (auto err = Flush()) return err;
    return Write(f, n);
  }
  const uint8_t* run = first_;
  const size_t length = l->end - l->data;
  // Within one family l4 is the same for each joinable segment, so the run's offsets serve for f
  // too. With the default limit and 40 bytes of headers, 44 segments of 1460 bytes make 64280 and
  // join; a 45th would make 65740 and does not. The run's flags need no PSH mask, since a PSH ends
  // the run at once. The last comparison skips the checksum at 16 and covers 2 bytes when there
  // are no options.
  const bool continues =
      run && l->v6 == v6_ && l->data == data_ && length <= segment_ && Get32(f + l->l4 + 4) == nextSeq_ &&
      data_ - l3_ + payload_ + length <= maxPacket_ &&
      (v6_ ? std::memcmp(f + l3_, run + l3_, 4) == 0 && f[l3_ + 7] == run[l3_ + 7] &&
                 std::memcmp(f + l3_ + 8, run + l3_ + 8, 32) == 0
           : f[l3_ + 1] == run[l3_ + 1] && (f[l3_ + 6] & 0x40) == (run[l3_ + 6] & 0x40) && f[l3_ + 8] == run[l3_ + 8] &&
                 std::memcmp(f + l3_ + 12, run + l3_ + 12, 8) == 0) &&
      // ports; acknowledgement and header length; flags but PSH; window; urgent pointer, options
      std::memcmp(f + l4_, run + l4_, 4) == 0 && std::memcmp(f + l4_ + 8, run + l4_ + 8, 5) == 0 &&
      (f[l4_ + 13] & ~kPSH) == run[l4_ + 13] && std::memcmp(f + l4_ + 14, run + l4_ + 14, 2) == 0 &&
      std::memcmp(f + l4_ + 18, run + l4_ + 18, data_ - l4_ - 18) == 0;
  if (continues) {
    pieces_.push_back({f + l->data, length});
    payload_ += length;
    // Unsigned 32-bit addition wraps just as TCP sequence numbers do.
    nextSeq_ += static_cast<uint32_t>(length);
    segments_++;
    push_ = f[l4_ + 13] & kPSH;
    // The packet is cut at one fixed size, so a shorter segment can only be its last.
    return push_ || length < segment_ ? Flush() : base::Error{};
  }
  // The held run must be written before the fields below are overwritten.
  if (auto err = Flush()) return err;
  first_ = f;
  firstLen_ = n;
  v6_ = l->v6;
  l3_ = l->l3;
  l4_ = l->l4;
  data_ = l->data;
  end_ = l->end;
  segment_ = payload_ = length;
  segments_ = 1;
  nextSeq_ = Get32(f + l4_ + 4) + static_cast<uint32_t>(length);
  push_ = false;
  // Slot 0 is kept for the header that Flush fills in. Stopping at end_ leaves out the frame's
  // padding, which would otherwise land between two payloads.
  pieces_.assign({iovec{}, iovec{f, end_}});
  // A PSH ends the run it begins.
  return f[l4_ + 13] & kPSH ? Flush() : base::Error{};
}

base::Error SegmentJoiner::Flush() {
  if (!first_) return {};
  uint8_t* f = first_;
  // Cleared before the write, so a run whose write fails is dropped and not sent again by a later
  // Flush.
  first_ = nullptr;
  // A lone segment keeps its own headers, checksum and padding.
  if (segments_ == 1) return Write(f, firstLen_);
  Layout l{v6_, l3_, l4_, data_, end_};
  if (v6_) {
    // The IPv6 length leaves out the 40-byte IP header, while the IPv4 total length includes its
    // header.
    Put16(f + l3_ + 4, data_ - l4_ + payload_);
  } else {
    Put16(f + l3_ + 2, data_ - l3_ + payload_);
    SetIPv4Checksum(f, l);
  }
  if (push_) f[l4_ + 13] |= kPSH;
  // The kernel completes the checksum from here: the field holds the pseudo-header's sum.
  StoreSum(f + l4_ + 16, Fold(PseudoSum(f, l, data_ - l4_ + payload_)));
  // The checksum is to run from the TCP header on, and 16 is the place of its field there.
  header_ = VirtioNetHeader{kNeedsChecksum,
                            v6_ ? kGSOTCPv6 : kGSOTCPv4,
                            static_cast<uint16_t>(data_),
                            static_cast<uint16_t>(segment_),
                            static_cast<uint16_t>(l4_),
                            16};
  pieces_[0] = {&header_, sizeof header_};
  auto err = write_(pieces_.data(), static_cast<int>(pieces_.size()));
  pieces_.clear();
  return err;
}

// The packet must be writable because a checksum left to the device is completed in place. The
// checks come before the first emit, so a refused packet yields no frames.
base::Error CutPacket(std::span<uint8_t> packet, const FrameSink& emit) {
  VirtioNetHeader h;
  if (packet.size() < sizeof h) return base::Errorf("a packet of %d bytes, shorter than its header", packet.size());
  std::memcpy(&h, packet.data(), sizeof h);
  uint8_t* f = packet.data() + sizeof h;
  const size_t n = packet.size() - sizeof h;
  if (h.gsoType == kGSONone) {
    if (h.flags & kNeedsChecksum) {
      const size_t start = h.csumStart, at = start + h.csumOffset;
      if (start > n || at + 2 > n) return base::Errorf("a checksum at %d+%d in a frame of %d bytes", start, h.csumOffset, n);
      // The field already holds the pseudo-header's sum, so summing from start on includes it.
      const uint16_t sum = static_cast<uint16_t>(~Fold(Accumulate(f + start, n - start, 0)));
      // All ones and zero are the same sum; UDP reads zero as "none".
      StoreSum(f + at, sum == 0 ? 0xffff : sum);
    }
    return emit({f, n}, {});
  }
  if (h.gsoType != kGSOTCPv4 && h.gsoType != kGSOTCPv6) return base::Errorf("a packet of segmentation type %d", h.gsoType);
  const auto l = ParseTCP(f, n);
  if (!l || l->v6 != (h.gsoType == kGSOTCPv6)) {
    return base::Errorf("a packet of %d bytes to cut that is not TCP over IPv%d", n, h.gsoType == kGSOTCPv6 ? 6 : 4);
  }
  // A size of 0 would keep the loop below from ever advancing.
  if (h.gsoSize == 0) return base::Error::New("a packet to cut into segments of 0 bytes");
  const size_t head = l->data, total = l->end - l->data;
  // The headers are copied into a fixed buffer of 14 + 60 + 60 = 134 bytes.
  if (head > kMaxHeaders) return base::Errorf("a packet with %d bytes of headers", head);
  const uint32_t seq = Get32(f + l->l4 + 4);
  const uint16_t id = l->v6 ? 0 : Get16(f + l->l3 + 4);
  const uint8_t flags = f[l->l4 + 13];
  uint8_t frame[kMaxHeaders];
  size_t i = 0;
  // With 3000 bytes of payload and a size of 1460, the offsets are 0, 1460 and 2920 and the last
  // frame carries 80 bytes. The second condition gives a packet without payload one frame.
  for (size_t off = 0; off < total || (off == 0 && total == 0); off += h.gsoSize, i++) {
    const size_t length = std::min<size_t>(h.gsoSize, total - off);
    const bool last = off + length >= total;
    std::memcpy(frame, f, head);
    if (l->v6) {
      Put16(frame + l->l3 + 4, head - l->l4 + length);
    } else {
      Put16(frame + l->l3 + 2, head - l->l3 + length);
      // Each IPv4 frame gets its own identification, counting up from the packet's and wrapping at
      // 16 bits.
      Put16(frame + l->l3 + 4, static_cast<uint16_t>(id + i));
      SetIPv4Checksum(frame, *l);
    }
    Put32(frame + l->l4 + 4, seq + static_cast<uint32_t>(off));
    uint8_t mine = flags;
    // FIN and PSH belong to the end of the data, so only the last frame keeps them; CWR stays on
    // the first alone.
    if (!last) mine &= static_cast<uint8_t>(~(kFIN | kPSH));
    if (i > 0) mine &= static_cast<uint8_t>(~kCWR);
    frame[l->l4 + 13] = mine;
    frame[l->l4 + 16] = frame[l->l4 + 17] = 0;
    // The TCP header is a multiple of 4 bytes long, so the payload starts at an even offset and
    // its sum can be chained on.
    uint64_t sum = Accumulate(frame + l->l4, head - l->l4, PseudoSum(frame, *l, head - l->l4 + length));
    StoreSum(frame + l->l4 + 16, static_cast<uint16_t>(~Fold(Accumulate(f + head + off, length, sum))));
    // The payload points into the packet, but the headers sit in a buffer that the next round
    // overwrites, so emit must be done with them when it returns. An error stops the cutting after
    // the frames already emitted.
    if (auto err = emit({frame, head}, {f + head + off, length})) return err;
  }
  return {};
}

}  // namespace norvak::netutil
