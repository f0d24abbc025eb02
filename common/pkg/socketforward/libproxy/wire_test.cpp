/*
 * Pins the byte layout of the link's frames, destinations, handshake and datagram records, so that
 * a change to encoder or decoder that would break the other end shows up here. Encoded output is
 * compared with bytes written out by hand, and decoding is fed from memory, including cut and odd
 * input. StringSource and StringSink take the stream's place: the source counts what is left,
 * which shows how far a decoder read, and the sink can fail at a chosen write.
 */
#include "common/pkg/socketforward/libproxy/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace norvak::socketforward::libproxy {
namespace {

// Keeps ByteSource's contract: ErrEOF when nothing was left, ErrUnexpectedEOF when the bytes run
// out inside a read. A cut read also uses up the rest, so the next non-empty read gives ErrEOF.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  base::Error ReadFull(void* buf, size_t n) override {
    // A zero-length read succeeds even at the end, so an empty last field does not look like the
    // end of the stream.
    if (pos_ == s_.size() && n > 0) return base::ErrEOF;
    if (s_.size() - pos_ < n) {
      pos_ = s_.size();
      return base::ErrUnexpectedEOF;
    }
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  size_t left() const { return s_.size() - pos_; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class StringSink : public ByteSink {
 public:
  base::Error WriteAll(const void* buf, size_t n) override {
    if (fail_after_ == 0) return base::Error::New("sink broken");
    fail_after_--;
    out.append(static_cast<const char*>(buf), n);
    return {};
  }
  std::string out;
  // Writes that still succeed before the sink fails: 0 fails the first one, 1 the second. The
  // default is out of reach for these tests.
  int fail_after_ = 1 << 30;
};

// Builds the string byte by byte, because a literal passed as a C string would stop at the first
// zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

Destination UnixDest(std::string path, bool fail_fast = false) {
  return Destination{.Proto = ProtoUnix, .IP = {}, .Port = 0, .Path = std::move(path), .FailFastOnDial = fail_fast};
}

TEST(WireTest, FramesEncodeToGoldenBytesAndDecodeBack) {
  struct Case {
    std::string name;
    Frame frame;
    std::string bytes;
    std::string text;
  };
  // The first two bytes are the length field, which is not the byte count: Close carries 7 in 8
  // bytes, the TCP Open 17 in 19, and the unknown protocol 8 in 11. Data carries 11, whatever its
  // payload length. Numbers are little-endian, so ID 258 (0x0102) is 2, 1, 0, 0.
  const Case cases[] = {
      {"open unix fail-fast", NewOpenFrame(PeerType::Host, 5, UnixDest("/run/x", true)),
       Bytes({0x11, 0, 1, 0, 5, 0, 0, 0, 2, 3, 1, 6, 0}) + "/run/x",
       "host/5 Open Multiplexed Unix:/run/x (fast fail on dial)"},
      {"data from engine on host channel", NewDataFrame(PeerType::Host, 5, 3),
       Bytes({0x0b, 0, 4, 0, 5, 0, 0, 0, 3, 0, 0, 0}), "host/5 Data length 3"},
      {"window", NewWindowFrame(PeerType::Host, 5, 262144),
       Bytes({0x0f, 0, 5, 0, 5, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0}), "host/5 Window 262144"},
      {"close", NewCloseFrame(PeerType::Host, 5), Bytes({7, 0, 2, 0, 5, 0, 0, 0}), "host/5 Close"},
      {"shutdown engine", NewShutdownFrame(PeerType::Engine, 258), Bytes({7, 0, 3, 1, 2, 1, 0, 0}),
       "engine/258 Shutdown"},
      {"open tcp ipv4", NewOpenFrame(PeerType::Engine, 1, Destination{.Proto = ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 80}),
       Bytes({17, 0, 1, 1, 1, 0, 0, 0, 2, 1, 0, 4, 0, 127, 0, 0, 1, 80, 0}), "engine/1 Open Multiplexed TCP:127.0.0.1:80"},
      {"open unknown proto", NewOpenFrame(PeerType::Host, 0, Destination{.Proto = 4}),
       Bytes({8, 0, 1, 0, 0, 0, 0, 0, 2, 4, 0}), "host/0 Open Multiplexed unknown protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string enc;
    c.frame.AppendTo(enc);
    EXPECT_EQ(enc, c.bytes);
    EXPECT_EQ(c.frame.String(), c.text);
    // Looks at the low byte of the length field only, which is enough while each case's size stays
    // below 256. The cast keeps a byte above 127 from turning negative.
    EXPECT_EQ(c.frame.Size(), static_cast<uint8_t>(c.bytes[0]));
    StringSource src(c.bytes);
    auto dec = UnmarshalFrame(src);
    ASSERT_TRUE(dec.ok()) << dec.error().Message();
    EXPECT_EQ(dec->String(), c.text);
    // Nothing left over means the decoder read exactly what the encoder wrote; in a real stream
    // the next frame would start here.
    EXPECT_EQ(src.left(), 0u);
  }
}

TEST(WireTest, DecoderIgnoresLengthFieldAndReadsPeerValuesLeniently) {
  // A length of 0 and one of 65535 must decode alike: the command and the fields decide how much
  // is read.
  for (int len : {0, 65535}) {
    std::string b = Bytes({len & 0xff, len >> 8, 1, 1, 9, 0, 0, 0, 2, 0, 2}) + Bytes({0x03, 0x05, 0x00});
    // Cuts the three appended bytes off again. What stays is 8 bytes of header, the connection
    // type and 2 bytes of destination.
    b.resize(11);  // Proto 0: only Proto and the fail-fast byte
    StringSource src(b);
    auto f = UnmarshalFrame(src);
    ASSERT_TRUE(f.ok());
    auto o = f->Open();
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->Destination.String(), "unknown protocol (fast fail on dial)");  // byte 2 reads as true
    EXPECT_EQ(f->Data().error().Message(), "Frame is not Data()");
    EXPECT_EQ(f->Window().error().Message(), "Frame is not a Window()");
  }
  Frame close = NewCloseFrame(PeerType::Host, 1);
  EXPECT_EQ(close.Open().error().Message(), "Frame is not an Open()");
  // An unknown command decodes (the loop rejects it) with no body.
  StringSource src(Bytes({7, 0, 9, 0, 1, 0, 0, 0}));
  auto f = UnmarshalFrame(src);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->String(), "unknown");
}

TEST(WireTest, TruncatedInputTellsCleanEndFromCutField) {
  std::string window = Bytes({0x0f, 0, 5, 0, 5, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0});
  struct Case {
    size_t keep;
    base::Error want;
  };
  // ErrEOF here means only that the cut fell between two fields: after 2 bytes the length is
  // complete, after 4 the command and owner too. Cuts at 1, 6 and 12 fall inside the length, the
  // ID and the window's seq.
  const Case cases[] = {{0, base::ErrEOF},   {2, base::ErrEOF},   {4, base::ErrEOF},
                        {1, base::ErrUnexpectedEOF}, {6, base::ErrUnexpectedEOF}, {12, base::ErrUnexpectedEOF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    StringSource src(window.substr(0, c.keep));
    auto f = UnmarshalFrame(src);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), c.want);
  }
}

TEST(WireTest, DestinationTexts) {
  std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  struct Case {
    Destination d;
    std::string text;
  };
  const Case cases[] = {
      {{.Proto = ProtoTCP, .IP = v6, .Port = 443}, "TCP:[2001:db8::1]:443"},
      {{.Proto = ProtoUDP, .IP = mapped, .Port = 53}, "UDP:10.0.0.1:53"},
      {{.Proto = ProtoTCP, .IP = {10, 0, 0, 1}, .Port = 53}, "TCP:10.0.0.1:53"},
      {{.Proto = ProtoUnix, .Path = "/run/guest-services/x.sock"}, "Unix:/run/guest-services/x.sock"},
      {{.Proto = ProtoTCP, .IP = {1, 2, 3}, .Port = 1}, "TCP:?010203:1"},
      {{.Proto = ProtoUDP, .IP = {}, .Port = 7}, "UDP:<nil>:7"},
      {{.Proto = 0}, "unknown protocol"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.text);
    std::string enc;
    c.d.AppendTo(enc);
    StringSource src(enc);
    auto back = UnmarshalDestination(src);
    ASSERT_TRUE(back.ok());
    // Compares the fields, since the text loses detail: an IPv4-mapped address prints dotted like
    // a 4-byte one, yet must come back with its 16 bytes. The 3-byte address must survive as well.
    EXPECT_EQ(*back, c.d);
  }
  EXPECT_EQ(String(PeerType::Engine), "engine");
  // A value outside the enum must still give a text.
  EXPECT_EQ(String(static_cast<PeerType>(7)), "unknown PeerType");
  EXPECT_EQ(String(static_cast<Connection>(3)), "Unknown");
}

TEST(WireTest, Handshake) {
  StringSink sink;
  ASSERT_TRUE(WriteHandshake(sink, Handshake{}).ok());
  ASSERT_EQ(sink.out.size(), kHandshakeSize);
  EXPECT_EQ(sink.out.substr(0, 52), kMagic);
  EXPECT_EQ(kMagic.back(), '\n');

  // A payload from the peer is read and skipped.
  std::string with_payload = std::string(kMagic) + Bytes({3, 0}) + "xyzNEXT";
  StringSource src(with_payload);
  auto h = UnmarshalHandshake(src);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->payload, "xyz");
  // The four bytes of "NEXT" stay unread: reading past the payload would swallow the start of the
  // first frame.
  EXPECT_EQ(src.left(), 4u);

  struct Case {
    std::string input;
    std::string want;
  };
  // As long as the magic, so that the read succeeds and the comparison is what fails; a shorter
  // string would end in the "reading magic" error instead.
  std::string bad(52, 'A');
  const Case cases[] = {
      {bad + Bytes({0, 0}), "not a connection to a mulitplexer; received bad magic string '" + bad + "'"},
      {std::string(kMagic).substr(0, 10), "reading magic: unexpected EOF"},
      {std::string(kMagic) + Bytes({5}), "reading length: unexpected EOF"},
      {std::string(kMagic) + Bytes({5, 0}) + "ab", "reading payload: unexpected EOF"},
  };
  for (const auto& c : cases) {
    StringSource s(c.input);
    auto r = UnmarshalHandshake(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The magic and the length go out as two writes, so a sink that fails at once breaks the first,
  // and one that takes a single write breaks the second.
  for (int fail_at : {0, 1}) {
    StringSink broken;
    broken.fail_after_ = fail_at;
    EXPECT_EQ(WriteHandshake(broken, Handshake{}).Message(),
              fail_at == 0 ? "writing magic: sink broken" : "writing length: sink broken");
  }
}

TEST(WireTest, DatagramRecords) {
  StringSink sink;
  ASSERT_TRUE(MarshalDatagram(sink, "hi", UDPAddr{.IP = {10, 0, 0, 1}, .Port = 53, .Zone = {}}).ok());
  // The total length counts its own two bytes: 2 + 2 + 4 (IP) + 2 (port) + 2 (empty zone) + 2 + 2
  // (payload) = 16.
  EXPECT_EQ(sink.out, Bytes({0x10, 0, 4, 0, 10, 0, 0, 1, 0x35, 0, 0, 0, 2, 0, 'h', 'i'}));

  StringSink unaddressed;
  ASSERT_TRUE(MarshalDatagram(unaddressed, "x", UDPAddr{}).ok());
  // Without an address the head is ten bytes, the size of kPlainDatagramHead, and the one payload
  // byte makes 11.
  EXPECT_EQ(unaddressed.out, Bytes({11, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'x'}));

  // Two records back to back; the first too long for the buffer is consumed whole and
  // truncated, so the second still decodes.
  StringSink two;
  ASSERT_TRUE(MarshalDatagram(two, "abcdefgh", UDPAddr{.IP = {1, 2, 3, 4}, .Port = 9, .Zone = "eth0"}).ok());
  ASSERT_TRUE(MarshalDatagram(two, "z", UDPAddr{}).ok());
  StringSource src(two.out);
  char buf[4];
  auto first = UnmarshalDatagram(src, buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  // The declared length, not what fits: 8 against the 4 bytes copied. Only the copied bytes of buf
  // may be read.
  EXPECT_EQ(first->payloadlen, 8u);
  EXPECT_EQ(std::string(buf, first->copied), "abcd");
  EXPECT_EQ(first->addr, (UDPAddr{.IP = {1, 2, 3, 4}, .Port = 9, .Zone = "eth0"}));
  auto second = UnmarshalDatagram(src, buf, sizeof buf);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(buf, second->copied), "z");
  // A stream that ends between two records gives the plain ErrEOF.
  EXPECT_EQ(UnmarshalDatagram(src, buf, sizeof buf).error(), base::ErrEOF);
}

}  // namespace
}  // namespace norvak::socketforward::libproxy
