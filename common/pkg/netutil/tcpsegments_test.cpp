/*
 * Joins small TCP frames into large packets and cuts large packets back into frames, and checks
 * that the two undo each other. Frame turns a Seg into the bytes of an Ethernet frame, Join feeds
 * such frames to a SegmentJoiner and collects what it writes, and Cut hands one header and packet
 * to CutPacket. The large table test sends its input through both, so a joined write must come
 * back as the very bytes that went in. Checksums are worked out here by separate helpers, so the
 * expected values do not come from the code under test.
 */
#include "common/pkg/netutil/tcpsegments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace norvak::netutil {
namespace {

// Bits of the flags byte, which lies at offset 13 of the TCP header.
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;
using Bytes = std::vector<uint8_t>;

// A segment of the test's frames; the payload's bytes follow from its sequence number, so that
// bytes put in the wrong place show.
struct Seg {
  // The defaults describe a full segment on a 1500-byte link: 20 bytes of IP header, 20 of TCP
  // header and 1460 of payload.
  uint32_t seq = 1000;
  size_t len = 1460;
  uint8_t flags = kACK;
  bool v6 = false;
  uint16_t srcPort = 40000;
  uint32_t ack = 77;
  // The IPv4 identifier; Frame ignores it for IPv6, whose header has no such field.
  uint16_t id = 0;
  uint32_t stamp = 0;  // a timestamp option when not 0
  bool ipOptions = false;
  bool fragment = false;
  bool badSum = false;
  // Changing this alters just the protocol byte of the IP header; what follows still looks like
  // TCP, so a reader must go by the byte.
  uint8_t proto = 6;
};

// Big-endian, from the low 16 bits of v; Put32 relies on the upper bits being dropped when it
// writes its second half.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// RFC 1071, a word at a time.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  // Carries pile up in the upper half of s until Finish folds them. 32 bits have room for 65537
  // words of 0xffff, more than the largest frame here has.
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  // An odd last byte is the high half of a word whose low half is zero.
  if (n % 2) s += uint32_t(p[n - 1] << 8);
  return s;
}
// Folding once may carry again: 0x1ffff gives 0x10000, which gives 1, hence the loop. Over data
// that already holds its right checksum the words add up to 0xffff and the result is 0, which is
// how the tests below check an IP header.
uint16_t Finish(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// The TCP checksum a frame's segment should carry (the field counted as zero).
uint16_t TCPSum(const Bytes& f, bool v6, size_t l4, size_t end) {
  uint32_t s = 0;
  const size_t len = end - l4;
  if (v6) {
    // The IPv6 addresses, 32 bytes from 14 + 8, then the TCP length and protocol number 6. The
    // length needs no splitting into words, since Finish folds it.
    s = Sum(&f[22], 32) + uint32_t(len) + 6;
  } else {
    // The IPv4 addresses, 8 bytes from 14 + 12.
    s = Sum(&f[26], 8) + uint32_t(len) + 6;
  }
  // Leaves out bytes 16 and 17, the checksum field itself. Both stretches start at an even offset
  // from l4, so their words line up. The segment must hold at least 18 bytes, or the last length
  // would wrap.
  s = Sum(&f[l4], 16, s) + Sum(&f[l4 + 18], end - l4 - 18);
  return Finish(s);
}

// The buffer starts zeroed, so fields that are not written stay 0. Each checksum is written after
// the bytes it covers, with its own field still 0 or skipped.
Bytes Frame(const Seg& s) {
  const size_t ipLen = s.v6 ? 40 : s.ipOptions ? 24 : 20;
  const size_t tcpLen = s.stamp ? 32 : 20;
  Bytes f(14 + ipLen + tcpLen + s.len);
  const uint8_t macs[12] = {2, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 1};
  std::memcpy(&f[0], macs, 12);
  Put16(&f[12], s.v6 ? 0x86dd : 0x0800);
  uint8_t* ip = &f[14];
  if (s.v6) {
    ip[0] = 0x60;
    Put16(ip + 4, uint32_t(tcpLen + s.len));
    ip[6] = s.proto;
    ip[7] = 64;
    // The addresses are fd00::fe and fd00::3; the bytes between stay zero.
    ip[8] = 0xfd;
    ip[23] = 0xfe;
    ip[24] = 0xfd;
    ip[39] = 3;
  } else {
    // Version 4 and the header length in 4-byte words: 20 bytes give 0x45, 24 give 0x46.
    ip[0] = uint8_t(0x40 | ipLen / 4);
    Put16(ip + 2, uint32_t(ipLen + tcpLen + s.len));
    Put16(ip + 4, s.id);
    // 0x2000 says that more fragments follow, 0x4000 forbids fragmenting.
    Put16(ip + 6, s.fragment ? 0x2000 : 0x4000);
    ip[8] = 64;
    ip[9] = s.proto;
    const uint8_t addrs[8] = {192, 168, 65, 254, 192, 168, 65, 3};
    std::memcpy(ip + 12, addrs, 8);
    if (s.ipOptions) ip[20] = 1;  // no-operation options
    Put16(ip + 10, Finish(Sum(ip, ipLen)));
  }
  const size_t l4 = 14 + ipLen;
  uint8_t* t = &f[l4];
  Put16(t, s.srcPort);
  Put16(t + 2, 2375);
  Put32(t + 4, s.seq);
  Put32(t + 8, s.ack);
  // The header length in 4-byte words sits in the upper four bits: 20 bytes give 0x50, 32 give
  // 0x80.
  t[12] = uint8_t(tcpLen / 4 << 4);
  t[13] = s.flags;
  Put16(t + 14, 512);
  if (s.stamp) {
    // Two no-operations bring the 10-byte timestamp option (kind 8) to 12 bytes, so the header
    // stays a multiple of four. The value goes in at offset 24; the echoed one stays 0.
    const uint8_t opt[12] = {1, 1, 8, 10};
    std::memcpy(t + 20, opt, 12);
    Put32(t + 24, s.stamp);
  }
  // A byte depends on its own sequence number alone, so segments joined in order carry the same
  // pattern as one long segment would. The factor 7 is odd, so the pattern repeats after 256 bytes
  // and not sooner.
  for (size_t i = 0; i < s.len; i++) f[l4 + tcpLen + i] = uint8_t((s.seq + i) * 7 + 3);
  // Flipping the lowest bit is enough to make the checksum wrong and leaves the rest of the frame
  // as it was.
  Put16(t + 16, TCPSum(f, s.v6, l4, f.size()) ^ (s.badSum ? 1 : 0));
  return f;
}

// What one write to the device carried: its header, then the packet.
struct Written {
  VirtioNetHeader header;
  Bytes packet;
};

std::vector<Written> Join(std::vector<Bytes> frames, SegmentJoiner::Sums sums = SegmentJoiner::Sums::kChecked) {
  std::vector<Written> out;
  SegmentJoiner joiner([&](const iovec* pieces, int count) -> base::Error {
    Bytes all;
    // Gathering the pieces into one buffer keeps the checks independent of how a write is split,
    // and of the pieces' memory once the callback has returned.
    for (int i = 0; i < count; i++) {
      auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
      all.insert(all.end(), p, p + pieces[i].iov_len);
    }
    EXPECT_GE(all.size(), sizeof(VirtioNetHeader));
    Written w;
    std::memcpy(&w.header, all.data(), sizeof w.header);
    w.packet.assign(all.begin() + sizeof w.header, all.end());
    out.push_back(std::move(w));
    return {};
  }, 0xffff, sums);
  for (auto& f : frames) EXPECT_FALSE(joiner.Add(f.data(), f.size()));
  // The joiner may still hold a run that later segments could extend; flushing makes the result
  // complete. The frames stay alive until then.
  EXPECT_FALSE(joiner.Flush());
  return out;
}

std::vector<Bytes> Cut(const VirtioNetHeader& h, const Bytes& packet, base::Error* err = nullptr) {
  // CutPacket takes header and packet as one stretch of bytes, so they are put together first.
  Bytes all(sizeof h);
  std::memcpy(all.data(), &h, sizeof h);
  all.insert(all.end(), packet.begin(), packet.end());
  std::vector<Bytes> frames;
  auto e = CutPacket(all, [&](std::span<const uint8_t> head, std::span<const uint8_t> payload) -> base::Error {
    // Headers and payload arrive as two spans; the copy makes one frame of them that outlives the
    // callback.
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), payload.begin(), payload.end());
    frames.push_back(std::move(f));
    return {};
  });
  // A caller that passes err expects a failure and looks at it itself; for the others a failure
  // fails the test. Frames handed out before an error are returned as well.
  if (err) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Message();
  }
  return frames;
}

// Segments of one flow from seq on, each with the next IP identifier.
std::vector<Seg> Flow(size_t count, uint32_t seq = 1000, size_t len = 1460, uint16_t id = 0) {
  std::vector<Seg> out;
  for (size_t i = 0; i < count; i++) {
    Seg s;
    // With the defaults the segments start at 1000, 2460, 3920 and 5380. The cases below use these
    // numbers to continue an earlier run or to leave a gap.
    s.seq = seq + uint32_t(i * len);
    s.len = len;
    s.id = uint16_t(id + i);
    out.push_back(s);
  }
  return out;
}

std::vector<Seg> Cat(std::vector<std::vector<Seg>> parts) {
  std::vector<Seg> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Changes a copy, so that a case can derive an odd segment within one expression.
Seg With(Seg s, auto change) {
  change(s);
  return s;
}

// The counts show where a run ended, and the cut shows that nothing was lost by joining. A joined
// packet has one set of headers, so a segment whose acknowledgement or options differ has to start
// a new write. Fifty full segments split after 44: 40 + 44 × 1460 is 64280, and one more makes
// 65740, above the 65535 an IPv4 length can say.
TEST(SegmentJoiner, JoinsRunsOfOneFlowAndTheKernelsCutGivesBackTheSameFrames) {
  // Continues Flow(4): its sequence number is 1000 + 4 × 1460 = 6840 and its identifier 4.
  const Seg last500 = With(Flow(1, 1000 + 4 * 1460)[0], [](Seg& s) {
    s.len = 500;
    s.id = 4;
  });
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    std::vector<size_t> writes;  // segments per write to the device
  } cases[] = {
      {"full segments and a shorter last", Cat({Flow(4), {last500}}), {5}},
      {"a PSH ends its run", Cat({Flow(2), {With(Flow(1, 3920, 1460, 2)[0], [](Seg& s) { s.flags |= kPSH; })},
                                  Flow(2, 5380, 1460, 3)}),
       {3, 2}},
      {"a PSH alone", {With(Seg{}, [](Seg& s) { s.flags |= kPSH; }), Flow(1, 2460, 1460, 1)[0]}, {1, 1}},
      {"a gap", Cat({Flow(2), Flow(2, 5380, 1460, 2)}), {2, 2}},
      {"a retransmission", Cat({Flow(2), Flow(1)}), {2, 1}},
      {"another flow between", Cat({Flow(2), {With(Seg{}, [](Seg& s) { s.srcPort = 40001; })}, Flow(2, 3920, 1460, 2)}),
       {2, 1, 2}},
      {"a FIN, a SYN", {Seg{}, With(Flow(1, 2460)[0], [](Seg& s) { s.flags |= kFIN; }),
                        With(Flow(1, 3920)[0], [](Seg& s) { s.flags = kSYN | kACK; })},
       {1, 1, 1}},
      {"a CWR", {Seg{}, With(Flow(1, 2460)[0], [](Seg& s) { s.flags |= kCWR; })}, {1, 1}},
      {"a new acknowledgement", Cat({Flow(2), {With(Flow(1, 3920, 1460, 2)[0], [](Seg& s) { s.ack = 78; })}}), {2, 1}},
      {"a longer segment after a shorter", Cat({Flow(1), {With(Flow(1, 2460, 500, 1)[0], [](Seg&) {})},
                                                 Flow(1, 2960, 1460, 2)}),
       {2, 1}},
      {"a wrong checksum goes alone, as it came", Cat({Flow(1), {With(Flow(1, 2460, 1460, 1)[0], [](Seg& s) {
                                                          // Once joined, the segment would get a fresh
                                                          // checksum over its damaged bytes, and the receiver
                                                          // could no longer notice. The two good segments
                                                          // after it form a run of their own.
                                                          s.badSum = true;
                                                        })},
                                                        Flow(2, 3920, 1460, 2)}),
       {1, 1, 2}},
      {"no payload", {With(Seg{}, [](Seg& s) { s.len = 0; }), Seg{}}, {1, 1}},
      {"UDP", {With(Seg{}, [](Seg& s) { s.proto = 17; }), Seg{}}, {1, 1}},
      {"IPv4 options", {With(Seg{}, [](Seg& s) { s.ipOptions = true; }), Flow(1, 2460, 1460, 1)[0]}, {1, 1}},
      {"a fragment", {With(Seg{}, [](Seg& s) { s.fragment = true; }), Flow(1, 2460, 1460, 1)[0]}, {1, 1}},
      {"IPv6", [] {
         auto r = Flow(3);
         for (auto& s : r) s.v6 = true;
         return r;
       }(),
       {3}},
      {"IPv6 after IPv4", Cat({Flow(2), {With(Flow(1, 3920)[0], [](Seg& s) { s.v6 = true; })}}), {2, 1}},
      {"equal options join, others do not", [] {
         // The timestamp is part of the one TCP header that a joined packet has, so the fourth
         // segment's 6 cannot travel with the 5 of the others.
         auto r = Flow(4);
         for (auto& s : r) s.stamp = 5;
         r[3].stamp = 6;
         return r;
       }(),
       {3, 1}},
      // 20 + 20 + 44 × 1460 bytes fit an IP packet, 45 × 1460 do not.
      {"the largest IP packet", Flow(50), {44, 6}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> frames;
    for (const auto& s : c.segs) frames.push_back(Frame(s));
    const auto written = Join(frames);
    std::vector<size_t> counts;
    // Index of the next input frame, carried on over the writes; it ties each frame that comes
    // back to the one that went in.
    size_t at = 0;
    for (const auto& w : written) {
      const size_t before = at;
      const auto back = Cut(w.header, w.packet);
      const size_t n = w.header.gsoType == kGSONone ? 1 : back.size();
      counts.push_back(n);
      if (w.header.gsoType == kGSONone) {
        EXPECT_EQ(0, w.header.flags) << c.name;
        ASSERT_LT(at, frames.size()) << c.name;
        EXPECT_EQ(frames[at], w.packet) << c.name << ": a frame alone goes as it came";
        at++;
        continue;
      }
      // The run's first segment sets what the header must say: its length is the segment size,
      // even when the last segment is shorter.
      const Seg& first = c.segs[before];
      // The TCP header starts at 34 for IPv4 and 54 for IPv6, so hdrLen is 54 or 74, or 66 for
      // IPv4 with timestamps.
      const size_t l4 = 14 + (first.v6 ? 40 : 20);
      EXPECT_EQ(kNeedsChecksum, w.header.flags) << c.name;
      EXPECT_EQ(first.v6 ? kGSOTCPv6 : kGSOTCPv4, w.header.gsoType) << c.name;
      EXPECT_EQ(first.len, w.header.gsoSize) << c.name;
      EXPECT_EQ(l4, w.header.csumStart) << c.name;
      EXPECT_EQ(16, w.header.csumOffset) << c.name;
      EXPECT_EQ(l4 + (first.stamp ? 32 : 20), w.header.hdrLen) << c.name;
      for (const auto& f : back) {
        // Stops the test before a surplus frame would index past the input.
        ASSERT_LT(at, frames.size()) << c.name;
        EXPECT_EQ(frames[at], f) << c.name << ": segment " << at;
        at++;
      }
    }
    EXPECT_EQ(frames.size(), at) << c.name;
    EXPECT_EQ(c.writes, counts) << c.name;
  }
}

// For a taker that checks no checksum, a segment's own does not decide whether it joins.
TEST(SegmentJoiner, ATrustingTakerGetsARunWhateverItsSegmentsChecksums) {
  auto segs = Flow(4);
  // The same flaw splits a run in the table above; here all four segments must still end up in one
  // write.
  segs[1].badSum = true;
  std::vector<Bytes> frames;
  for (const auto& s : segs) frames.push_back(Frame(s));
  const auto w = Join(frames, SegmentJoiner::Sums::kTakerTrusts);
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(kGSOTCPv4, w[0].header.gsoType);
  const Bytes& p = w[0].packet;
  ASSERT_EQ(14 + 40 + 4 * 1460u, p.size());
  // One running pattern from sequence number 1000 on shows that the payloads lie in order, without
  // gaps or headers between them.
  for (size_t i = 0; i < 4 * 1460; i++) ASSERT_EQ(uint8_t((1000 + i) * 7 + 3), p[14 + 40 + i]) << i;
}

TEST(SegmentJoiner, AJoinedPacketSaysItsWholeLengthAndLeavesTheChecksumToTheKernel) {
  auto segs = Flow(3);
  // The flag is on the last segment, yet must show in the joined header, which otherwise comes
  // from the first.
  segs[2].flags |= kPSH;
  std::vector<Bytes> frames;
  for (const auto& s : segs) frames.push_back(Frame(s));
  const auto w = Join(frames);
  ASSERT_EQ(1u, w.size());
  const Bytes& p = w[0].packet;
  ASSERT_EQ(14u + 40 + 3 * 1460, p.size());
  // The IPv4 total length is 40 + 4380 = 4420, no longer the 1500 of the first segment.
  EXPECT_EQ(40u + 3 * 1460, size_t(p[16] << 8 | p[17]));
  EXPECT_EQ(0, Finish(Sum(&p[14], 20)) & 0xffff) << "IP header checksum";
  EXPECT_EQ(kACK | kPSH, p[47]);
  // The field holds the pseudo-header's sum: with the rest summed in, the checksum is whole.
  uint32_t s = Sum(&p[26], 8) + uint32_t(20 + 3 * 1460) + 6;
  // Finish complements its result, and the second complement undoes that: the field at 34 + 16
  // holds the plain sum, ready for the rest to be added.
  EXPECT_EQ(uint16_t(~Finish(s)), uint16_t(p[50] << 8 | p[51]));
}

TEST(CutPacket, CutsTheKernelsLargePacketsIntoWholeFrames) {
  for (bool v6 : {false, true}) {
    Seg s;
    s.v6 = v6;
    s.len = 4000;
    s.id = 65535;  // the identifiers wrap
    s.flags = kACK | kPSH | kFIN | kCWR;
    Bytes p = Frame(s);
    const size_t l4 = 14 + (v6 ? 40 : 20);
    // 4000 bytes in steps of 1448 make three frames, the last with 1104 bytes.
    VirtioNetHeader h{kNeedsChecksum, v6 ? kGSOTCPv6 : kGSOTCPv4, uint16_t(l4 + 20), 1448, uint16_t(l4), 16};
    const auto frames = Cut(h, p);
    ASSERT_EQ(3u, frames.size());
    const size_t lens[] = {1448, 1448, 1104};
    for (size_t i = 0; i < frames.size(); i++) {
      const Bytes& f = frames[i];
      const std::string at = (v6 ? "v6 frame " : "v4 frame ") + std::to_string(i);
      ASSERT_EQ(l4 + 20 + lens[i], f.size()) << at;
      if (v6) {
        EXPECT_EQ(20 + lens[i], size_t(f[18] << 8 | f[19])) << at;
      } else {
        EXPECT_EQ(40 + lens[i], size_t(f[16] << 8 | f[17])) << at;
        // The identifiers run 65535, 0, 1; the cast makes the expected value wrap the same way.
        EXPECT_EQ(uint16_t(65535 + i), uint16_t(f[18] << 8 | f[19])) << at;
        EXPECT_EQ(0, Finish(Sum(&f[14], 20)) & 0xffff) << at << ": IP checksum";
      }
      // The frames start at 1000, 2448 and 3896.
      EXPECT_EQ(1000 + 1448 * i, Get32(&f[l4 + 4])) << at;
      // CWR is a single signal and belongs to the first frame. FIN and PSH refer to the end of the
      // data, so an earlier frame with FIN would close the stream too soon.
      const uint8_t want = i == 0 ? kACK | kCWR : i == 2 ? kACK | kPSH | kFIN : kACK;
      EXPECT_EQ(want, f[l4 + 13]) << at;
      EXPECT_EQ(TCPSum(f, v6, l4, f.size()), uint16_t(f[l4 + 16] << 8 | f[l4 + 17])) << at;
      EXPECT_EQ(0, std::memcmp(&f[l4 + 20], &p[l4 + 20 + 1448 * i], lens[i])) << at;
    }
  }
}

TEST(CutPacket, APacketOfOneSegmentGetsItsChecksumCompleted) {
  Seg s;
  s.len = 300;
  const Bytes whole = Frame(s);
  Bytes partial = whole;
  // As the kernel leaves it: the pseudo-header's sum in the field.
  uint32_t pseudo = Sum(&partial[26], 8) + 320 + 6;
  // The 320 summed above is the TCP length, 20 bytes of header and 300 of payload. The outer
  // complement cancels the one in Finish.
  Put16(&partial[50], uint16_t(~Finish(pseudo)));
  // No segmentation is asked for, just the checksum from byte 34 to the end, to be stored at 34 +
  // 16 = 50.
  auto frames = Cut(VirtioNetHeader{kNeedsChecksum, kGSONone, 0, 0, 34, 16}, partial);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(whole, frames[0]);
  // An empty header asks for no work, so the frame has to pass unchanged.
  frames = Cut(VirtioNetHeader{}, whole);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(whole, frames[0]);
}

TEST(CutPacket, APacketThatCannotBeCutIsRefusedWhole) {
  Seg s;
  s.len = 3000;
  const Bytes p = Frame(s);
  // The IP header still claims 3040 bytes, while 3030 follow the Ethernet header.
  Bytes truncated(p.begin(), p.end() - 10);
  struct Case {
    std::string name;
    VirtioNetHeader header;
    Bytes packet;
    std::string want;
  } cases[] = {
      {"UDP segmentation", {kNeedsChecksum, 3, 54, 1448, 34, 6}, p, "a packet of segmentation type 3"},
      {"IPv6 said, IPv4 found", {kNeedsChecksum, kGSOTCPv6, 54, 1448, 34, 16}, p,
       "a packet of 3054 bytes to cut that is not TCP over IPv6"},
      {"shorter than its IP length", {kNeedsChecksum, kGSOTCPv4, 54, 1448, 34, 16}, truncated,
       "a packet of 3044 bytes to cut that is not TCP over IPv4"},
      {"segments of nothing", {kNeedsChecksum, kGSOTCPv4, 54, 0, 34, 16}, p, "a packet to cut into segments of 0 bytes"},
      {"a checksum beyond the frame", {kNeedsChecksum, kGSONone, 0, 0, 34, 3100}, p,
       "a checksum at 34+3100 in a frame of 3054 bytes"},
  };
  for (const auto& c : cases) {
    base::Error err;
    const auto frames = Cut(c.header, c.packet, &err);
    EXPECT_EQ(c.want, err.Message()) << c.name;
    // The refusal has to come before the first frame is handed out, or half a packet would already
    // be on its way.
    EXPECT_TRUE(frames.empty()) << c.name;
  }
  // Four bytes are less than the header in front of a packet, so there is nothing to read the
  // fields from.
  Bytes shortHeader(4);
  EXPECT_TRUE(CutPacket(shortHeader, [](auto, auto) { return base::Error{}; }));
}

}  // namespace
}  // namespace norvak::netutil
