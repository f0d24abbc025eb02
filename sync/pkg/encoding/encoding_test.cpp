/*
 * Checks frames, file storage and Base62 text against literal bytes and error messages. Operations
 * with a data field of a chosen length serve as payload. Stream tests feed the decoder through
 * TrickleReader, whose single-byte reads force it to assemble every body from partial results. The
 * file tests run in a folder created and removed around each test.
 */
#include "sync/pkg/encoding/encoding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sync/pkg/synchronization/compression/compression.h"
#include "sync/pkg/synchronization/rsync/engine.pb.h"

namespace norvak::sync::encoding {
namespace {

// One byte per read, and a record of the largest read asked for (a reader's buffer is what
// a decoder allocates for it).
class TrickleReader final : public stream::DualModeReader {
 public:
  explicit TrickleReader(std::vector<uint8_t> d) : d_(std::move(d)) {}
  stream::IOResult Read(uint8_t* p, size_t n) override {
    // Recorded before the end check, so a request answered with EOF counts too. ReadByte leaves
    // the record alone, which keeps it to the reads of message bodies.
    largestRead = std::max(largestRead, n);
    if (pos_ == d_.size()) return {0, base::ErrEOF};
    if (n == 0) return {0, {}};
    *p = d_[pos_++];
    return {1, {}};
  }
  base::Result<uint8_t> ReadByte() override {
    if (pos_ == d_.size()) return base::ErrEOF;
    return d_[pos_++];
  }
  size_t largestRead = 0;

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

::rsync::Operation DataOperation(size_t n) {
  ::rsync::Operation op;
  op.set_data(std::string(n, 'x'));
  return op;
}

TEST(Framing, LayoutOfFrames) {
  stream::BytesWriter out;
  ProtobufEncoder encoder(&out);
  ASSERT_FALSE(encoder.Encode(DataOperation(297)));  // 1 tag + 2 length + 297 bytes
  // The body is 1 + 2 + 297 = 300 bytes, and 300 needs a two-byte length: 300 & 0x7f is 44, with
  // the continuation bit 0xAC, then 300 >> 7 is 2.
  ASSERT_EQ(out.bytes.size(), 302u);
  EXPECT_EQ(out.bytes[0], 0xAC);
  EXPECT_EQ(out.bytes[1], 0x02);
  out.bytes.clear();
  ASSERT_FALSE(encoder.Encode(::rsync::Operation()));
  // With no field set there is no body, and the frame is its zero length alone.
  EXPECT_EQ(out.bytes, std::vector<uint8_t>{0x00});
}

TEST(Framing, MessagesSurviveCompressionAndOneByteReads) {
  for (auto algorithm : {compression::AlgorithmNone, compression::AlgorithmDeflate, compression::AlgorithmZstandard}) {
    stream::BytesWriter wire;
    auto compressor = compression::Compress(algorithm, &wire);
    stream::BufferedWriter buffered(compressor.get(), 4096);
    ProtobufEncoder encoder(&buffered);
    // 127 and 128 lie on either side of the step from a one-byte to a two-byte field length, and
    // 16384 is the first to need three. The final 3 shows that a small message still works after
    // the buffers had to cope with 5 MiB.
    const std::vector<size_t> sizes = {0, 1, 127, 128, 16384, 5 << 20, 3};
    for (size_t n : sizes) {
      ASSERT_FALSE(encoder.Encode(DataOperation(n)));
      // The order matters: the frame must leave the buffer for the compressor before the
      // compressor is flushed to the wire.
      ASSERT_FALSE(buffered.Flush());
      ASSERT_FALSE(compressor->Flush());
    }
    EXPECT_EQ(encoder.BufferCapacity(), kMaximumRetainedBufferCapacity);  // the 5 MiB buffer was let go
    TrickleReader trickle(wire.bytes);
    auto decompressor = compression::Decompress(algorithm, &trickle);
    stream::BufferedReader reader(decompressor.get(), 1);
    ProtobufDecoder decoder(&reader);
    for (size_t n : sizes) {
      ::rsync::Operation op;
      ASSERT_FALSE(decoder.Decode(op)) << n;
      EXPECT_EQ(op.data().size(), n);
    }
    // Messages up to 16384 bytes of data fit the initial 32768, and the 5 MiB one is above the
    // limit for keeping, so the buffer was never replaced.
    EXPECT_EQ(decoder.BufferCapacity(), kInitialBufferCapacity);  // the 5 MiB message was not kept
  }
}

// Builds prefixes without the encoder under test. The cast drops the high bits: 300 | 0x80 is
// 0x1AC, stored as 0xAC.
std::vector<uint8_t> Varint(uint64_t v) {
  std::vector<uint8_t> out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(Framing, HostileStreams) {
  auto with = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string want;
  };
  // The cases follow the decoder's steps: length, limit, body, parse. Eleven 0xff bytes fail at
  // the tenth, since no byte ends the number. In the last case the frame is complete, but the
  // field inside claims five bytes that are not there.
  for (const auto& c : std::vector<Case>{
           {"empty_stream", {}, "unable to read message length: EOF"},
           {"cut_in_length", {0x80}, "unable to read message length: unexpected EOF"},
           {"length_overflows", std::vector<uint8_t>(11, 0xff), "unable to read message length: varint overflows a 64-bit integer"},
           {"one_past_the_limit", with(Varint(kMaximumAllowedMessageSize + 1), {1, 2, 3}), "message size too large"},
           {"limit_declared_little_sent", with(Varint(kMaximumAllowedMessageSize), {0x0a, 0x01}),
            "unable to read message: unexpected EOF"},
           {"cut_in_body", with(Varint(10), {0x0a, 0x08, 'a'}), "unable to read message: unexpected EOF"},
           {"not_a_message", with(Varint(2), {0x0a, 0x05}),
            "unable to unmarshal message: proto: cannot parse invalid wire-format data"},
       }) {
    TrickleReader r(c.input);
    ProtobufDecoder decoder(&r);
    ::rsync::Operation op;
    auto err = decoder.Decode(op);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Whatever the peer declared, the decoder never asked for (and so never allocated)
    // more than its retained buffer at a time.
    EXPECT_LE(r.largestRead, kMaximumRetainedBufferCapacity) << c.name;
  }
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("encoding-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Files, LoadAndSave) {
  const std::string path = dir_ / "cache";
  ::rsync::Operation op;
  // Has to come before the first save, while the path does not exist yet.
  auto err = LoadAndUnmarshalProtobuf(path, op);
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_EQ(err.Message().rfind("open ", 0), 0u) << err.Message();  // not wrapped

  ASSERT_FALSE(MarshalAndSaveProtobuf(path, DataOperation(1000)));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(LoadAndUnmarshalProtobuf(path, op));
  EXPECT_EQ(op.data().size(), 1000u);
  // Only the file itself is left: the temporary was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  // The field announces nine bytes and five follow. The temporary stream closes at the end of the
  // statement, so the text is on file before the load.
  std::ofstream(path) << "\x0a\x09" << "short";
  err = LoadAndUnmarshalProtobuf(path, op);
  EXPECT_EQ(err.Message(), "unable to unmarshal data: proto: cannot parse invalid wire-format data");

  err = MarshalAndSave(path, []() -> base::Result<std::vector<uint8_t>> { return base::Error::New("no"); });
  EXPECT_EQ(err.Message(), "unable to marshal message: no");
}

// Values are read as big-endian numbers: 0x3d is 61, the last digit Z; 0x3e is 62, so "10"; 0x0100
// is 256 = 4 * 62 + 8, so "48". The rows with leading zero bytes pin down that each keeps a '0' of
// its own.
TEST(Base62, Encodings) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{{}, ""},
                                         {{0x00}, "0"},
                                         {{0x00, 0x01}, "01"},
                                         {{0x00, 0x00}, "00"},
                                         {{0x3e}, "10"},
                                         {{0x3d}, "Z"},
                                         {{0xff, 0xff}, "h31"},
                                         {{0x01, 0x00}, "48"}})
    EXPECT_EQ(EncodeBase62(c.in), c.want);
}

}  // namespace
}  // namespace norvak::sync::encoding
