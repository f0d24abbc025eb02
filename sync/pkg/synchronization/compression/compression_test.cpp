#include "sync/pkg/synchronization/compression/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::compression {
namespace {

const base::Error kWouldBlock = base::Error::New("no more data yet");

// Hands out what has been written so far, one byte per read; asking past that is a fault
// of the reader (it would block on a real connection).
class Pipe final : public stream::Reader, public stream::Writer {
 public:
  stream::IOResult Write(const uint8_t* p, size_t n) override {
    data.insert(data.end(), p, p + n);
    return {n, {}};
  }
  using stream::Writer::Write;
  stream::IOResult Read(uint8_t* p, size_t n) override {
    if (pos == data.size()) return {0, closed ? base::ErrEOF : kWouldBlock};
    if (n == 0) return {0, {}};
    *p = data[pos++];
    return {1, {}};
  }
  std::vector<uint8_t> data;
  size_t pos = 0;
  bool closed = false;
};

class Sides : public testing::Test {
 protected:
  void TearDown() override { syncwright::SetSide(syncwright::Side::Agent); }
};

TEST_F(Sides, TextFormsAndSupport) {
  struct Case {
    int value;
    std::string text, description;
    bool agent, host;
  };
  for (const auto& c : std::vector<Case>{{0, "", "Default", false, false},
                                         {1, "none", "None", true, true},
                                         {2, "deflate", "DEFLATE", true, true},
                                         {3, "zstandard", "Zstandard", true, false},
                                         {7, "unknown", "Unknown", false, false}}) {
    auto a = static_cast<Algorithm>(c.value);
    EXPECT_EQ(MarshalText(a), c.text);
    EXPECT_EQ(Description(a), c.description);
    syncwright::SetSide(syncwright::Side::Agent);
    EXPECT_EQ(SupportStatus(a) == AlgorithmSupportStatusSupported, c.agent) << c.value;
    syncwright::SetSide(syncwright::Side::Host);
    EXPECT_EQ(SupportStatus(a) == AlgorithmSupportStatusSupported, c.host) << c.value;
  }
  for (std::string bad : {"", "Deflate", "default", " none"}) {
    Algorithm a = AlgorithmNone;
    EXPECT_EQ(UnmarshalText(bad, a).Message(), "unknown compression algorithm specification: " + bad);
    EXPECT_EQ(a, AlgorithmNone);
  }
  Algorithm a = AlgorithmDefault;
  EXPECT_FALSE(UnmarshalText("zstandard", a));
  EXPECT_EQ(a, AlgorithmZstandard);
}

TEST_F(Sides, Handshake) {
  struct Case {
    std::string name;
    syncwright::Side server;
    int64_t requested;
    std::string serverErr, clientErr;
    std::vector<uint8_t> onWire;
  };
  for (const auto& c : std::vector<Case>{
           {"zstandard_agent", syncwright::Side::Agent, 3, "", "", {3, 1}},
           {"zstandard_host", syncwright::Side::Host, 3, "algorithm unsupported", "algorithm unsupported", {3, 0}},
           {"default_refused", syncwright::Side::Agent, 0, "algorithm unsupported", "algorithm unsupported", {0, 0}},
           {"above_enumeration", syncwright::Side::Agent, 200, "algorithm unsupported", "algorithm unsupported", {200, 0}},
       }) {
    Pipe toServer, toClient;
    toServer.closed = toClient.closed = true;
    // The client speaks first; the server answers; then the client reads the answer.
    uint8_t b = static_cast<uint8_t>(c.requested);
    toServer.Write(&b, 1);
    syncwright::SetSide(c.server);
    auto agreed = ServerHandshake(toServer, toClient);
    EXPECT_EQ(agreed.ok() ? "" : agreed.error().Message(), c.serverErr) << c.name;
    if (agreed.ok()) {
      EXPECT_EQ(*agreed, c.requested);
    }
    Pipe clientOut;
    auto err = ClientHandshake(toClient, clientOut, c.requested);
    EXPECT_EQ(err ? err.Message() : "", c.clientErr) << c.name;
    EXPECT_EQ(std::vector<uint8_t>({clientOut.data[0], toClient.data[0]}), c.onWire) << c.name;
    if (!c.clientErr.empty()) {
      EXPECT_TRUE(base::Is(err, ErrAlgorithmUnsupported));
    }
  }

  Pipe in, out;
  in.closed = true;
  EXPECT_EQ(ClientHandshake(in, out, 256).Message(), "invalid algorithm value");
  EXPECT_TRUE(out.data.empty());
  in.data = {2};
  EXPECT_EQ(ClientHandshake(in, out, 1).Message(), "invalid response from server");
  Pipe closed;
  closed.closed = true;
  EXPECT_EQ(ClientHandshake(closed, out, 1).Message(), "unable to receive response: EOF");
  EXPECT_EQ(ServerHandshake(closed, out).error().Message(), "unable to receive algorithm specification: EOF");
}

class Streams : public testing::TestWithParam<Algorithm> {};

TEST_P(Streams, EveryFlushedMessageDecodesWithoutMoreInput) {
  Pipe wire;
  auto compressor = Compress(GetParam(), &wire);
  auto decompressor = Decompress(GetParam(), &wire);
  std::mt19937 rng(1);
  // Messages of several MiB go through batches of pieces compressed while the batch before
  // them is written; what is left over goes through the ordinary compressor.
  for (size_t size : {1u, 10u, 1000u, 70000u, 300000u, 3u << 20, (1u << 20) + 300000u, 0u, 5u}) {
    std::vector<uint8_t> message(size);
    for (size_t i = 0; i < size; i++) message[i] = static_cast<uint8_t>(i % 17 == 0 ? rng() : i);
    ASSERT_FALSE(compressor->Write(message.data(), message.size()).err);
    ASSERT_FALSE(compressor->Flush());
    // The peer reads exactly the message, its source trickling in one byte at a time and
    // holding nothing beyond the flush.
    std::vector<uint8_t> got(size);
    auto res = stream::ReadFull(*decompressor, got.data(), size);
    ASSERT_FALSE(res.err) << size << ": " << res.err.Message();
    ASSERT_EQ(got, message);
  }
  ASSERT_FALSE(compressor->Close());
  wire.closed = true;
  uint8_t b;
  EXPECT_TRUE(base::Is(decompressor->Read(&b, 1).err, base::ErrEOF));
  // Closing the compressor leaves the underlying writer usable.
  EXPECT_FALSE(wire.Write("x").err);
}

// A reader waiting on the connection's descriptor must learn of a message that the decoder
// already took in with the one before it: the descriptor stays quiet about it.
TEST_P(Streams, BytesHeldByTheDecoderArePending) {
  Pipe wire;
  auto compressor = Compress(GetParam(), &wire);
  auto decompressor = Decompress(GetParam(), &wire);
  EXPECT_FALSE(decompressor->Pending());
  // A long compressible message and a short one in one flush: their compressed form fits the
  // decoder's input buffer whole, so reading the first leaves the second inside the decoder.
  std::vector<uint8_t> first(200000, 'a'), second{1, 2, 3};
  ASSERT_FALSE(compressor->Write(first.data(), first.size()).err);
  ASSERT_FALSE(compressor->Write(second.data(), second.size()).err);
  ASSERT_FALSE(compressor->Flush());
  class Whole final : public stream::Reader {
   public:
    explicit Whole(Pipe* p) : p_(p) {}
    stream::IOResult Read(uint8_t* b, size_t n) override {
      size_t k = std::min(n, p_->data.size() - p_->pos);
      if (k == 0) return {0, kWouldBlock};
      std::copy_n(p_->data.begin() + static_cast<std::ptrdiff_t>(p_->pos), k, b);
      p_->pos += k;
      return {k, {}};
    }
   private:
    Pipe* p_;
  } whole(&wire);
  auto d = Decompress(GetParam(), &whole);
  std::vector<uint8_t> got(first.size());
  ASSERT_FALSE(stream::ReadFull(*d, got.data(), got.size()).err);
  ASSERT_EQ(got, first);
  // Without compression the bytes stay with the source, where the descriptor shows them.
  EXPECT_EQ(d->Pending(), GetParam() != AlgorithmNone);
  got.resize(second.size());
  ASSERT_FALSE(stream::ReadFull(*d, got.data(), got.size()).err);
  EXPECT_EQ(got, second);
  EXPECT_EQ(wire.pos, wire.data.size());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Streams, testing::Values(AlgorithmNone, AlgorithmDeflate, AlgorithmZstandard),
                         [](const auto& info) { return MarshalText(info.param); });

TEST(HostileStreams, CorruptTruncatedOrGreedyInputFailsClearly) {
  auto compressed = [](Algorithm a, size_t n) {
    Pipe w;
    auto c = Compress(a, &w);
    std::vector<uint8_t> data(n, 'a');
    EXPECT_FALSE(c->Write(data.data(), n).err);
    EXPECT_FALSE(c->Close());
    return w.data;
  };
  // A frame that asks the decoder for a 128 MiB window.
  std::vector<uint8_t> greedy(ZSTD_compressBound(1));
  {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_outBuffer out{greedy.data(), greedy.size(), 0};
    ZSTD_inBuffer in{"z", 1, 0};
    // Fed before the end is known, so that zstd cannot shrink the window to the input.
    ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_end) != 0) {
    }
    greedy.resize(out.pos);
    ZSTD_freeCCtx(ctx);
  }
  auto truncatedDeflate = compressed(AlgorithmDeflate, 100000);
  truncatedDeflate.resize(truncatedDeflate.size() / 2);
  auto truncatedZstd = compressed(AlgorithmZstandard, 100000);
  truncatedZstd.resize(truncatedZstd.size() - 3);
  struct Case {
    std::string name;
    Algorithm a;
    std::vector<uint8_t> input;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"deflate_garbage", AlgorithmDeflate, {0xff, 0xff, 0xff, 0xff}, "flate: corrupt input: invalid block type"},
           {"deflate_truncated", AlgorithmDeflate, truncatedDeflate, "unexpected EOF"},
           {"zstd_garbage", AlgorithmZstandard, {1, 2, 3, 4, 5, 6, 7, 8}, "zstd: corrupt input: Unknown frame descriptor"},
           {"zstd_truncated", AlgorithmZstandard, truncatedZstd, "unexpected EOF"},
           {"zstd_window_too_large", AlgorithmZstandard, greedy,
            "zstd: corrupt input: Frame requires too much memory for decoding"},
       }) {
    Pipe wire;
    wire.data = c.input;
    wire.closed = true;
    auto d = Decompress(c.a, &wire);
    std::vector<uint8_t> sink(1 << 20);
    base::Error err;
    while (!err) err = d->Read(sink.data(), sink.size()).err;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // The failure sticks.
    EXPECT_EQ(d->Read(sink.data(), 1).err.Message(), c.want) << c.name;
  }
}

TEST(HostBuild, RefusesZstandardStreams) {
  syncwright::SetSide(syncwright::Side::Host);
  Pipe p;
  EXPECT_THROW(Compress(AlgorithmZstandard, &p), base::Panic);
  EXPECT_THROW(Decompress(AlgorithmZstandard, &p), base::Panic);
  EXPECT_THROW(Compress(AlgorithmDefault, &p), base::Panic);
  syncwright::SetSide(syncwright::Side::Agent);
}

}  // namespace
}  // namespace norvak::sync::compression
