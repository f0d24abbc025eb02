/*
 * Checks the SPDY/3 framer against byte strings in memory, with no network below it. Frames the
 * framer writes are compared with fixed hex and fed to a second framer; frames a peer might send
 * are built by hand from big-endian words and separately compressed header blocks, so that
 * malformed ones can be made too. Compression state runs through all of this: a block can be read
 * only by a framer that has read the blocks before it from the same compressor. Tests therefore
 * either keep one writer and one reader in step, or start both afresh for a case.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "buildplugin/spdystream/spdy/spdy.h"

namespace norvak::buildplugin::spdystream::spdy {
namespace {

// Takes two digits per byte; an odd digit at the end is dropped, and std::stoi throws on a pair
// that does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into the digits.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A framer over bytes in memory: reads what `in` holds, writes to `out`.
struct Wire {
  std::string in, out;
  size_t pos = 0;
  std::unique_ptr<Framer> f;
  // Both callbacks capture this, so a Wire has to stay where it was built; moving it would leave
  // the framer reading and writing through the old address.
  Wire() {
    auto r = Framer::NewFramer(
        [this](const void* b, size_t n) -> base::Result<size_t> {
          out.append(static_cast<const char*>(b), n);
          return n;
        },
        [this](void* b, size_t n) -> base::Result<size_t> {
          // The end is judged at the time of the call, so bytes may be appended to the input
          // between reads.
          if (pos == in.size()) return base::ErrEOF;
          n = std::min(n, in.size() - pos);
          std::memcpy(b, in.data() + pos, n);
          pos += n;
          return n;
        });
    f = std::move(*r);
  }
};

// Header blocks as a peer may compress them, with names and pair counts the framer would never
// write itself.
struct PeerCompressor {
  // One deflate stream for the object's whole life. Later blocks may refer back to earlier ones,
  // so a reader must get them in the order they were made, from the first on.
  z_stream z{};
  PeerCompressor() {
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The dictionary has to be set before the first deflate call, because its checksum goes into
    // the zlib header that opens the first block.
    auto d = HeaderDictionary();
    EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())), Z_OK);
  }
  ~PeerCompressor() { deflateEnd(&z); }
  // Compresses raw as it stands, well-formed or not. The sync flush brings out all pending output
  // and ends on a byte boundary with 00 00 ff ff, while the stream stays open for the next block.
  // The spare 1024 bytes leave room for the header and for input that does not shrink.
  std::string block(const std::string& raw) {
    std::string out(raw.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    return out;
  }
};

// Big-endian, as the wire wants it: 1000 becomes 00 00 03 e8.
std::string u32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Lays out a count, then a length before each name and value. A vector rather than a Header keeps
// repeated names and their letter case, which the refusal tests need. The single pair a, b takes 4
// + 4 + 1 + 4 + 1 = 14 bytes.
std::string pairs(const std::vector<std::pair<std::string, std::string>>& p) {
  std::string raw = u32(static_cast<uint32_t>(p.size()));
  for (auto& [n, v] : p) raw += u32(static_cast<uint32_t>(n.size())) + n + u32(static_cast<uint32_t>(v.size())) + v;
  return raw;
}

// The top bit marks a control frame, with the version and type below it; the second word holds
// flags in its high byte and the body length in the low 24 bits. A ping with flags 1 and
// identifier 9 is 80030006 01000004 00000009.
std::string control(uint16_t type, uint8_t flags, const std::string& body, uint16_t version = 3) {
  return u32(0x80000000u | (uint32_t{version} << 16) | type) + u32((uint32_t{flags} << 24) | static_cast<uint32_t>(body.size())) + body;
}

// Null when the frame is of another type. The pointer is borrowed from f and dies with the frame.
template <typename T>
T* as(const std::unique_ptr<Frame>& f) {
  return dynamic_cast<T*>(f.get());
}

TEST(SpdyDictionary, IsTheStandardOne) {
  auto d = HeaderDictionary();
  ASSERT_EQ(d.size(), 1423u);
  // The same checksum follows 78f9 in the first golden header block, where zlib names the
  // dictionary a reader must supply.
  EXPECT_EQ(adler32(1, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())), 0xe3c6a7c2u);
}

// Each type as it goes on the wire, header blocks compressed as one stream across frames, and
// read back by a second framer whose decompressor follows that stream.
TEST(SpdyFramer, GoldenFramesOfEachTypeRoundTrip) {
  Wire w;
  SynStreamFrame s1;
  s1.streamId = 1;
  AddHeader(s1.Headers, "streamtype", "error");
  SynStreamFrame s2;
  s2.streamId = 3;
  s2.AssociatedToStreamId = 1;
  // 9 & 7 is 1, which sits in the top three bits of its byte: 0x20 in the golden frame, and 1
  // again when read back.
  s2.Priority = 9;  // only the low three bits travel
  s2.CFHeader.Flags = ControlFlagFin | ControlFlagUnidirectional;
  AddHeader(s2.Headers, "streamtype", "stdout");
  // Both spellings become the one name "Port" with the values a and b in order. They must share
  // one pair on the wire, since a reader refuses a repeated name.
  AddHeader(s2.Headers, "Port", "a");
  AddHeader(s2.Headers, "port", "b");
  // A reply without headers still carries a block: its length 0x0d is 4 bytes of stream identifier
  // and 9 of compressed data.
  SynReplyFrame reply;
  reply.streamId = 1;
  HeadersFrame headers;
  headers.streamId = 1;
  headers.CFHeader.Flags = ControlFlagFin;
  AddHeader(headers.Headers, "X-Y", "z");
  RstStreamFrame rst;
  rst.streamId = 3;
  rst.Status = Cancel;
  SettingsFrame settings;
  settings.CFHeader.Flags = ControlFlagSettingsClearSettings;
  // Flag and identifier share a word, the flag in the high byte: 01000007, then 65536 as 00010000.
  settings.FlagIdValues = {{FlagSettingsPersistValue, SettingsInitialWindowSize, 65536}};
  PingFrame ping;
  ping.Id = 1;
  GoAwayFrame goaway;
  goaway.LastGoodStreamId = 5;
  WindowUpdateFrame window;
  window.streamId = 1;
  window.DeltaWindowSize = 1000;
  DataFrame data;
  data.streamId = 1;
  data.Flags = DataFlagFin;
  data.Data = {'h', 'e', 'l', 'l', 'o'};

  // The order is part of the expected bytes. The first four frames share one compression stream,
  // so only the first has the zlib header, and moving, adding or dropping one changes the blocks
  // after it. Another deflate implementation could also give other bytes for the same headers.
  struct Case {
    Frame* frame;
    const char* golden;
  } cases[] = {
      {&s1, "80030001000000280000000100000000000078f9e3c6a7c202a62346703a2b294a4dcc851625aca9a08006000000ffff"},
      {&s2, "80030001030000240000000300000001200002651c48d15c042e9a131992305402d3764a7e6909000000ffff"},
      {&reply, "800300020000000d0000000102b21800000000ffff"},
      {&headers, "800300080100001400000001829ac45ca10bca2b8c5500000000ffff"},
      {&rst, "80030003000000080000000300000005"},
      {&settings, "800300040100000c000000010100000700010000"},
      {&ping, "800300060000000400000001"},
      {&goaway, "80030007000000080000000500000000"},
      {&window, "800300090000000800000001000003e8"},
      {&data, "000000010100000568656c6c6f"},
  };
  Wire r;
  for (auto& c : cases) {
    w.out.clear();
    ASSERT_TRUE(w.f->WriteFrame(*c.frame).ok());
    EXPECT_EQ(hex(w.out), c.golden);
    r.in += w.out;
  }
  // Writing fills in the caller's own frame header. 0x24 is 36: two identifiers of 4 bytes, 2 for
  // priority and slot, and a block of 26.
  EXPECT_EQ(s2.CFHeader.length, 0x24u);
  EXPECT_EQ(s2.CFHeader.version, 3);

  auto f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_NE(as<SynStreamFrame>(*f), nullptr);
  EXPECT_EQ(as<SynStreamFrame>(*f)->Headers, (Header{{"Streamtype", {"error"}}}));
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // Points into the frame that f owns, so the checks on it come before f takes the next result.
  auto* back = as<SynStreamFrame>(*f);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->streamId, 3u);
  EXPECT_EQ(back->AssociatedToStreamId, 1u);
  EXPECT_EQ(back->Priority, 1);
  EXPECT_EQ(back->CFHeader.Flags, ControlFlagFin | ControlFlagUnidirectional);
  EXPECT_EQ(back->Headers, (Header{{"Port", {"a", "b"}}, {"Streamtype", {"stdout"}}}));
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<SynReplyFrame>(*f));
  EXPECT_TRUE(as<SynReplyFrame>(*f)->Headers.empty());
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<HeadersFrame>(*f));
  EXPECT_EQ(as<HeadersFrame>(*f)->Headers, (Header{{"X-Y", {"z"}}}));
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<RstStreamFrame>(*f));
  EXPECT_EQ(as<RstStreamFrame>(*f)->Status, Cancel);
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<SettingsFrame>(*f));
  ASSERT_EQ(as<SettingsFrame>(*f)->FlagIdValues.size(), 1u);
  EXPECT_EQ(as<SettingsFrame>(*f)->FlagIdValues[0].Id, SettingsInitialWindowSize);
  EXPECT_EQ(as<SettingsFrame>(*f)->FlagIdValues[0].Value, 65536u);
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<PingFrame>(*f));
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<GoAwayFrame>(*f));
  EXPECT_EQ(as<GoAwayFrame>(*f)->LastGoodStreamId, 5u);
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<WindowUpdateFrame>(*f));
  EXPECT_EQ(as<WindowUpdateFrame>(*f)->DeltaWindowSize, 1000u);
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok() && as<DataFrame>(*f));
  EXPECT_EQ(as<DataFrame>(*f)->Flags, DataFlagFin);
  EXPECT_EQ(std::string(as<DataFrame>(*f)->Data.begin(), as<DataFrame>(*f)->Data.end()), "hello");
  f = r.f->ReadFrame();
  EXPECT_TRUE(base::Is(f.error(), base::ErrEOF));
}

// The first frame the command-line Kubernetes client sends on an exec connection.
TEST(SpdyFramer, ReadsThePeersFirstSynStream) {
  Wire r;
  // Carries the same header as the first golden frame but compressed differently, 31 bytes against
  // 30, so reading must not depend on this framer's own compression choices.
  r.in = unhex("80030001000000290000000100000000000078f9e3c6a7c26260606004a7b392a2d4c45c6851c29a0a0a6800000000ffff");
  auto f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  auto* s = as<SynStreamFrame>(*f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->streamId, 1u);
  EXPECT_EQ(s->Headers, (Header{{"Streamtype", {"error"}}}));
}

// A value with n NULs gives n + 1 strings, so an empty value is one empty string and not none. The
// explicit lengths keep the NULs, at which a plain literal would end.
TEST(SpdyFramer, HeaderValuesSplitAtNul) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {std::string("a\0b", 3), {"a", "b"}},
      {"", {""}},
      {std::string("a\0", 2), {"a", ""}},
  };
  for (auto& c : cases) {
    // Reader and compressor start together for each case; a new compressor's zlib header in the
    // middle of an old reader's stream would not decompress.
    Wire r;
    PeerCompressor pc;
    std::string block = pc.block(pairs({{"x", c.value}}));
    r.in = control(TypeSynReply, 0, u32(1) + block);
    auto f = r.f->ReadFrame();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(as<SynReplyFrame>(*f)->Headers.at("X"), c.want);
  }
}

// Frames a peer may send that are refused, each with its text and the stream identifier beside it.
TEST(SpdyFramer, RefusesMalformedFrames) {
  auto block = [](const std::vector<std::pair<std::string, std::string>>& p) { return PeerCompressor().block(pairs(p)); };
  const std::string valid = block({{"a", "b"}});
  // Both blocks come from one stream, so the second decompresses properly and its three bytes are
  // left over after the pair. A block from a new compressor would fail as corrupt data instead.
  PeerCompressor twice;
  std::string overfull = twice.block(pairs({{"a", "b"}}));
  overfull += twice.block("xyz");
  // The two ceiling cases only claim a size, 2^30 pairs or a name of 1,048,577 bytes, and send
  // nothing after it, so the claim itself must be refused. The added byte 02 opens a fixed-code
  // deflate block and stops inside it. The shortened block loses its flush marker and the two
  // bytes before that.
  struct Case {
    const char* name;
    std::string wire;
    ErrorCode want;
    // What the error carries, which is not always the stream in the frame: a wrong compressed size
    // gives 0 even for stream 1, while a ceiling gives 1. Pings report their own identifier and
    // go-aways the last good stream. A zero identifier wins over bad flags.
    StreamId id;
  } cases[] = {
      {"type 5", control(5, 0, u32(1)), InvalidControlFrame, 0},
      {"type 10", control(10, 0, u32(1)), InvalidControlFrame, 0},
      {"type 0", control(0, 0, ""), InvalidControlFrame, 0},
      {"reset status 0", control(TypeRstStream, 0, u32(7) + u32(0)), InvalidControlFrame, 7},
      {"reset stream 0", control(TypeRstStream, 0, u32(0) + u32(5)), ZeroStreamId, 0},
      {"ping 0 with flags", control(TypePing, 1, u32(0)), ZeroStreamId, 0},
      {"ping with flags", control(TypePing, 1, u32(9)), InvalidControlFrame, 9},
      {"go-away of 12 bytes", control(TypeGoAway, 0, u32(5) + u32(0) + u32(0)), InvalidControlFrame, 5},
      {"go-away with flags", control(TypeGoAway, 1, u32(5) + u32(0)), InvalidControlFrame, 5},
      {"window update with flags", control(TypeWindowUpdate, 2, u32(3) + u32(1)), InvalidControlFrame, 3},
      {"data on stream 0", u32(0) + u32(2) + "hi", ZeroStreamId, 0},
      {"syn stream shorter than its fields", control(TypeSynStream, 0, u32(1) + u32(0)), InvalidControlFrame, 0},
      {"syn reply shorter than its fields", control(TypeSynReply, 0, "ab"), InvalidControlFrame, 0},
      {"settings count beyond the frame", control(TypeSettings, 0, u32(1000) + u32(1) + u32(1)), InvalidControlFrame, 0},
      {"upper-case name", control(TypeSynReply, 0, u32(3) + block({{"Content-Type", "x"}})), UnlowercasedHeaderName, 3},
      {"repeated name", control(TypeSynReply, 0, u32(3) + block({{"a", "1"}, {"a", "2"}})), DuplicateHeader, 3},
      {"host opening a stream", control(TypeSynStream, 0, u32(1) + u32(0) + std::string(2, '\0') + block({{"host", "h"}})), InvalidHeaderPresent, 1},
      {"connection in a reply", control(TypeSynReply, 0, u32(1) + block({{"connection", "x"}})), InvalidHeaderPresent, 1},
      {"host in headers of an even stream", control(TypeHeaders, 0, u32(2) + block({{"host", "h"}})), InvalidHeaderPresent, 2},
      {"syn stream 0", control(TypeSynStream, 0, u32(0) + u32(0) + std::string(2, '\0') + valid), ZeroStreamId, 0},
      {"block with bytes over", control(TypeSynReply, 0, u32(1) + overfull), WrongCompressedPayloadSize, 0},
      {"block ending inside a deflate block", control(TypeSynReply, 0, u32(1) + valid + std::string("\x02", 1)), WrongCompressedPayloadSize, 0},
      {"block cut short", control(TypeSynReply, 0, u32(1) + valid.substr(0, valid.size() - 6)), WrongCompressedPayloadSize, 0},
      {"pair count beyond the ceiling", control(TypeSynReply, 0, u32(1) + PeerCompressor().block(u32(1u << 30))), HeaderBlockTooLarge, 1},
      {"name beyond the ceiling", control(TypeSynReply, 0, u32(1) + PeerCompressor().block(u32(1) + u32(kMaxHeaderBlockBytes + 1))), HeaderBlockTooLarge, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire r;
    r.in = c.wire;
    auto f = r.f->ReadFrame();
    ASSERT_FALSE(f.ok());
    auto* e = base::As<Error>(f.error());
    // Null here would mean some other error, such as the source's end of input, rather than a
    // refusal by the codec.
    ASSERT_NE(e, nullptr) << f.error().Message();
    EXPECT_EQ(f.error().Message(), c.want);
    EXPECT_EQ(e->streamId, c.id);
  }
}

TEST(SpdyFramer, AcceptsWhatOnlyTheOtherDirectionForbids) {
  PeerCompressor pc;
  Wire r;
  // HEADERS of an odd stream and SYN_REPLY carry response headers, where "host" is allowed; a
  // SYN_STREAM whose identifier is refused after its block was read keeps the compression in
  // step for the next frame; version 2 reads like version 3.
  // (One block at a time: the compressor's stream has an order.)
  r.in = control(TypeHeaders, 0, u32(1) + pc.block(pairs({{"host", "h"}})));
  r.in += control(TypeSynStream, 0, u32(0) + u32(0) + std::string(2, '\0') + pc.block(pairs({{"a", "b"}})));
  r.in += control(TypeSynReply, 0, u32(5) + pc.block(pairs({{"host", "h"}})), 2);
  auto f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(as<HeadersFrame>(*f)->Headers.at("Host"), std::vector<std::string>{"h"});
  // The refused frame was consumed whole, so the next read starts on a frame boundary.
  f = r.f->ReadFrame();
  EXPECT_EQ(f.error().Message(), ZeroStreamId);
  f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(as<SynReplyFrame>(*f)->CFHeader.version, 2);
  EXPECT_EQ(as<SynReplyFrame>(*f)->streamId, 5u);
}

TEST(SpdyFramer, PriorityByteAndLowercasedNames) {
  Wire r;
  // The priority is the top three bits, 0xff >> 5 = 7, and the other five are ignored. The length
  // 2 keeps the zero slot byte in the string.
  r.in = control(TypeSynStream, 0, u32(1) + u32(0) + std::string("\xff\x00", 2) + PeerCompressor().block(pairs({})));
  auto f = r.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(as<SynStreamFrame>(*f)->Priority, 7);

  // A written name goes out lower-cased with its own length.
  Wire w;
  SynReplyFrame reply;
  reply.streamId = 1;
  AddHeader(reply.Headers, "Content-Type", "t");
  ASSERT_TRUE(w.f->WriteFrame(reply).ok());
  Wire back;
  back.in = w.out;
  f = back.f->ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(as<SynReplyFrame>(*f)->Headers, (Header{{"Content-Type", {"t"}}}));
  // The block is also inflated without the framer, to compare its exact bytes, lengths included.
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  std::string plain(64, '\0');
  // Skips 8 bytes of frame header and 4 of stream identifier.
  std::string block = w.out.substr(12);
  z.next_in = reinterpret_cast<Bytef*>(block.data());
  z.avail_in = static_cast<uInt>(block.size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = static_cast<uInt>(plain.size());
  // The first call stops once it has read the dictionary's checksum. Only then can the dictionary
  // be set, and the second call goes on from the same input position.
  ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_NEED_DICT);
  auto d = HeaderDictionary();
  ASSERT_EQ(inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())), Z_OK);
  ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
  plain.resize(plain.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(plain, pairs({{"content-type", "t"}}));
}

TEST(SpdyFramer, RefusesFramesItCannotWrite) {
  Wire w;
  DataFrame biggest;
  biggest.streamId = 1;
  // 16,777,215 is the most a 24-bit length can hold; with the 8-byte header the frame is
  // 16,777,223 bytes. One byte more, added below, no longer fits.
  biggest.Data.resize(MaxDataLength);
  EXPECT_TRUE(w.f->WriteFrame(biggest).ok());
  EXPECT_EQ(w.out.size(), MaxDataLength + 8);
  w.out.clear();
  biggest.Data.push_back(0);
  DataFrame highBit;
  // The top bit of the first word marks a control frame, so a DATA frame with this identifier
  // would be read as one.
  highBit.streamId = 0x80000001u;
  DataFrame dataZero;
  SynStreamFrame synZero;
  SynReplyFrame replyZero;
  HeadersFrame headersZero;
  RstStreamFrame rstZero;
  // A valid status leaves the zero stream as the only reason to refuse; the next frame has a valid
  // stream and no status.
  rstZero.Status = Cancel;
  RstStreamFrame rstNoStatus;
  rstNoStatus.streamId = 3;
  PingFrame pingZero;
  struct Case {
    Frame* frame;
    ErrorCode want;
  } cases[] = {
      {&biggest, InvalidDataFrame}, {&highBit, InvalidDataFrame}, {&dataZero, ZeroStreamId},
      {&synZero, ZeroStreamId},     {&replyZero, ZeroStreamId},   {&headersZero, ZeroStreamId},
      {&rstZero, ZeroStreamId},     {&rstNoStatus, InvalidControlFrame}, {&pingZero, ZeroStreamId},
  };
  for (auto& c : cases) {
    EXPECT_EQ(w.f->WriteFrame(*c.frame).Message(), c.want);
  }
  // Refusals must come before the first byte is written, since part of a frame would put the peer
  // out of step. The clear after the biggest frame makes this check meaningful.
  EXPECT_TRUE(w.out.empty());
}

}  // namespace
}  // namespace norvak::buildplugin::spdystream::spdy
