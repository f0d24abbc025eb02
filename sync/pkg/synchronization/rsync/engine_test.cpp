/*
 * Exercises the rsync engine from outside: it makes signatures of random bases, deltas of edited
 * targets against them, and patches that must give the target back. Edits() feeds the
 * parameterised round trip, while the small case tables pin exact block sizes, operation shapes
 * and error messages. Content comes from fixed seeds, so a failure repeats with the same bytes.
 * The readers defined here deliver data slowly or fail at a chosen offset, driving the streamed
 * forms through paths that an in-memory buffer would not reach.
 */
#include "sync/pkg/synchronization/rsync/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace norvak::sync::rsync {
namespace {

// The seed fixes the content, so equal seeds give equal bytes and tests use different seeds where
// contents must not match. With one seed, a longer request starts with the same bytes as a shorter
// one.
std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Half-open range [from, to). The caller must keep from <= to <= v.size(), as nothing is checked
// here.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// Yields one byte per read, as a slow connection does.
class TrickleReader final : public stream::Reader {
 public:
  // Holds a view of the bytes, so the data must outlive the reader. Exactly failAt bytes are
  // delivered before the error; the default of SIZE_MAX is never reached. The class implements
  // Reader but not Seeker, which lets tests use it as a base whose length cannot be learned.
  explicit TrickleReader(std::span<const uint8_t> d, size_t failAt = SIZE_MAX) : d_(d), failAt_(failAt) {}
  stream::IOResult Read(uint8_t* p, size_t n) override {
    // Tested before the end of data, so a failAt equal to the data's size reports the failure and
    // not EOF.
    if (pos_ == failAt_) return {0, base::Error::New("disk on fire")};
    if (pos_ == d_.size()) return {0, base::ErrEOF};
    if (n == 0) return {0, {}};
    *p = d_[pos_++];
    return {1, {}};
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0, failAt_;
};

// The shape of an operation without its bytes, so expected deltas can be written as short
// literals: {true, 5, 0} is five literal bytes, {false, 4, 6} is blocks 4 to 9.
struct OpSummary {
  bool data;
  uint64_t a;  // data length, or start
  uint64_t b;  // count
  bool operator==(const OpSummary&) const = default;
};

std::vector<OpSummary> Summarise(const std::vector<Operation>& ops) {
  std::vector<OpSummary> out;
  for (const auto& op : ops) {
    // Empty data is what marks a block operation, the same distinction EnsureValid draws. Literal
    // contents are dropped, so equal summaries prove equal boundaries and not equal bytes.
    if (!op.data().empty()) out.push_back({true, op.data().size(), 0});
    else out.push_back({false, op.start(), op.count()});
  }
  return out;
}

struct Edit {
  std::string name;
  size_t baseSize;
  // Receives the block size really in use, so edits can land on or beside a block boundary
  // whichever size the signature chose.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, size_t blockSize)> edit;
};

const std::vector<Edit>& Edits() {
  static const std::vector<Edit> edits = {
      {"identical", 100000, [](const auto& b, size_t) { return b; }},
      {"empty_target", 50000, [](const auto&, size_t) { return std::vector<uint8_t>(); }},
      {"empty_base", 0, [](const auto&, size_t) { return RandomBytes(70000, 9); }},
      {"both_empty", 0, [](const auto&, size_t) { return std::vector<uint8_t>(); }},
      {"insert_front", 100000, [](const auto& b, size_t) { return Cat({RandomBytes(17, 1), b}); }},
      {"insert_middle", 100000,
       [](const auto& b, size_t) { return Cat({Slice(b, 0, 40000), RandomBytes(333, 2), Slice(b, 40000, b.size())}); }},
      {"append", 100000, [](const auto& b, size_t) { return Cat({b, RandomBytes(5000, 3)}); }},
      {"delete_block", 100000,
       [](const auto& b, size_t bs) { return Cat({Slice(b, 0, bs * 3), Slice(b, bs * 4, b.size())}); }},
      {"delete_partial", 100000,
       [](const auto& b, size_t bs) { return Cat({Slice(b, 0, bs * 3 + 7), Slice(b, bs * 5 - 3, b.size())}); }},
      {"move_blocks", 100000,
       [](const auto& b, size_t bs) {
         // Moves blocks 6 and up to the front, so matches must be found out of base order. When
         // the base's last block is short, it now lies in the middle of the target, where a short
         // block cannot match.
         return Cat({Slice(b, bs * 6, b.size()), Slice(b, 0, bs * 6)});
       }},
      {"change_first_byte_of_block", 100000,
       [](const auto& b, size_t bs) {
         // Offset bs * 2 is the first byte of block 2. XOR with a non-zero value guarantees a
         // change, which storing a fixed value would not.
         auto t = b;
         t[bs * 2] ^= 0xff;
         return t;
       }},
      {"change_last_byte_of_block", 100000,
       [](const auto& b, size_t bs) {
         // Offset bs * 2 - 1 is the last byte of block 1, so a window agrees with the block until
         // its final byte.
         auto t = b;
         t[bs * 2 - 1] ^= 0xff;
         return t;
       }},
      {"change_last_byte", 100000,
       [](const auto& b, size_t) {
         auto t = b;
         t.back() ^= 1;
         return t;
       }},
      {"truncate_into_last_block", 100000, [](const auto& b, size_t) { return Slice(b, 0, b.size() - 1); }},
      {"unrelated_larger_than_window", 50000, [](const auto&, size_t) { return RandomBytes(300000, 4); }},
      {"match_after_long_literal", 20000,
       [](const auto& b, size_t) { return Cat({RandomBytes(200000, 5), b}); }},
      {"huge_with_scattered_edits", 6 << 20,
       [](const auto& b, size_t) {
         // Six single-byte changes, one per MiB, are made first so that their offsets are base
         // offsets; the 100 inserted bytes then shift everything after 3 MiB.
         auto t = b;
         for (size_t off = 12345; off < t.size(); off += 1 << 20) t[off] ^= 0x5a;
         t.insert(t.begin() + (3 << 20), 100, 7);
         return t;
       }},
  };
  return edits;
}

class RoundTrip : public testing::TestWithParam<std::tuple<size_t, uint64_t>> {};

TEST_P(RoundTrip, RebuildsEveryEditByteForByte) {
  // Bases use seeds from 100 up, clear of the seeds 1 to 9 used by the edits, so inserted bytes do
  // not repeat the start of the base.
  const auto [editIndex, blockSize] = GetParam();
  const Edit& e = Edits()[editIndex];
  Engine engine;
  const auto base = RandomBytes(e.baseSize, editIndex + 100);
  const auto signature = engine.BytesSignature(base, blockSize);
  ASSERT_FALSE(EnsureValid(&signature)) << EnsureValid(&signature).Message();
  // An empty base has a signature with block size 0. The edits paired with an empty base ignore
  // the substitute 1024.
  const size_t bs = signature.blocksize() == 0 ? 1024 : signature.blocksize();
  const auto target = e.edit(base, bs);
  const auto ops = engine.DeltifyBytes(target, signature, 0);
  uint64_t literal = 0;
  for (const auto& op : ops) {
    ASSERT_FALSE(EnsureValid(&op));
    ASSERT_LE(op.data().size(), kDefaultMaximumDataOperationSize);
    if (op.data().empty()) {
      // start + count is one past the last block referenced, so it may equal the number of hashes
      // but not exceed it.
      ASSERT_LE(op.start() + op.count(), static_cast<uint64_t>(signature.hashes_size()));
    }
    literal += op.data().size();
  }
  auto patched = engine.PatchBytes(base, signature, ops);
  ASSERT_TRUE(patched.ok()) << patched.error().Message();
  ASSERT_EQ(*patched, target) << e.name;
  if (e.name == "identical") {
    EXPECT_EQ(literal, 0u);
  }
  if (e.name == "huge_with_scattered_edits") {
    // Six changed bytes spoil at most six blocks and the insertion splits at most one more, so
    // about 7 * bs + 100 literal bytes are needed. The limit of 16 blocks leaves slack but still
    // fails if matching does not resume after an edit.
    EXPECT_LT(literal, 16 * bs + 100);
  }

  // The same delta arrives when the target trickles in one byte per read.
  TrickleReader trickle(target);
  std::vector<Operation> trickled;
  // push_back copies the operation, which is required because the engine overwrites its record for
  // the next one.
  ASSERT_FALSE(engine.Deltify(trickle, signature, 0, [&](const Operation& op) -> base::Error {
    trickled.push_back(op);
    return {};
  }));
  ASSERT_EQ(Summarise(trickled), Summarise(ops));
}

// Gives names such as identical_block0. Test names must be unique and made of letters, digits and
// underscores, so new Edit names must follow that too.
std::string RoundTripName(const testing::TestParamInfo<std::tuple<size_t, uint64_t>>& info) {
  return Edits()[std::get<0>(info.param)].name + "_block" + std::to_string(std::get<1>(info.param));
}

// Range excludes its end, so 0 to 16 covers the 17 entries of Edits(), giving 51 tests with three
// block sizes. The 17 must follow the table: too low skips edits, too high indexes past its end.
INSTANTIATE_TEST_SUITE_P(Edits, RoundTrip,
                         testing::Combine(testing::Range<size_t>(0, 17), testing::Values<uint64_t>(0, 1000, 4096)),
                         RoundTripName);

TEST(Signatures, StreamedAndInMemoryFormsInteroperateAcrossBlockSizes) {
  // Each side computes its records its own way (a file read in pieces, a buffer in memory)
  // and sends them as wire bytes; the result must not depend on which form made them.
  Engine engine;
  const auto base = RandomBytes(200000, 7);
  auto target = base;
  target.insert(target.begin() + 70000, 11, 0x42);
  for (uint64_t blockSize : {0u, 1u, 1024u, 2047u, 65536u, 300000u}) {
    TrickleReader trickle(base);
    // 0 is replaced by 8192 on both sides because the two forms would choose differently: the
    // reader cannot seek and falls back to 8192, while the buffer's 200000 bytes would give 2190.
    auto streamed = engine.Signature(trickle, blockSize == 0 ? 8192 : blockSize);
    ASSERT_TRUE(streamed.ok());
    const auto inMemory = engine.BytesSignature(base, blockSize == 0 ? 8192 : blockSize);
    ASSERT_EQ(streamed->SerializeAsString(), inMemory.SerializeAsString()) << blockSize;

    Signature received;
    ASSERT_TRUE(received.ParseFromString(inMemory.SerializeAsString()));
    std::vector<Operation> ops;
    // Operations go through their serialized form as well, and the limit of 1000 splits long
    // literals, so the patch relies on nothing but what the wire carries.
    for (const auto& op : engine.DeltifyBytes(target, received, 1000)) {
      Operation wire;
      ASSERT_TRUE(wire.ParseFromString(op.SerializeAsString()));
      ops.push_back(wire);
    }
    auto patched = engine.PatchBytes(base, received, ops);
    ASSERT_TRUE(patched.ok()) << patched.error().Message();
    EXPECT_EQ(*patched, target) << blockSize;
  }
}

TEST(Signatures, Shapes) {
  Engine engine;
  struct Case {
    size_t size;
    uint64_t blockSize;
    uint64_t wantBlockSize, wantLast;
    int wantHashes;
  };
  // An empty base gives an all-zero signature even if a block size was asked for. For 1000000
  // bytes, 204 full blocks of 4898 cover 999192, leaving a last block of 808 and 205 hashes; 2049
  // bytes at 1024 leave a last block of 1.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 0, 0}, {0, 512, 0, 0, 0}, {2048, 1024, 1024, 1024, 2}, {2049, 1024, 1024, 1, 3},
           {10, 0, 1024, 10, 1}, {1000000, 0, 4898, 1000000 - 204 * 4898, 205}}) {
    auto sig = engine.BytesSignature(RandomBytes(c.size, c.size), c.blockSize);
    EXPECT_EQ(sig.blocksize(), c.wantBlockSize) << c.size;
    EXPECT_EQ(sig.lastblocksize(), c.wantLast) << c.size;
    EXPECT_EQ(sig.hashes_size(), c.wantHashes) << c.size;
    for (const auto& h : sig.hashes()) EXPECT_EQ(h.strong().size(), 20u);
  }
  // A base that cannot seek gets the fixed block size.
  auto data = RandomBytes(20000, 1);
  // By length, 20000 bytes would get the minimum of 1024, so seeing 8192 shows that the fallback
  // was taken.
  TrickleReader nonSeekable(data);
  auto sig = engine.Signature(nonSeekable, 0);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->blocksize(), kDefaultBlockSize);
}

TEST(Signatures, OptimalBlockSize) {
  struct Case {
    uint64_t length, want;
  };
  // The wanted sizes equal the integer square root of 24 times the length, held between 1024 and
  // 65536. The pairs sit on the edges: 24 * 43776 is one short of 1025 squared, and 24 * 178956971
  // is the first multiple to pass 65536 squared.
  for (const Case& c : std::vector<Case>{{0, 1024},
                                         {10, 1024},
                                         {43776, 1024},
                                         {43777, 1025},
                                         {1000000, 4898},
                                         {178956970, 65535},
                                         {178956971, 65536},
                                         {1000000000, 65536}})
    EXPECT_EQ(OptimalBlockSizeForBaseLength(c.length), c.want) << c.length;

  // Measuring leaves the base where it was.
  auto data = RandomBytes(1000000, 2);
  stream::BytesReader r(data);
  ASSERT_TRUE(r.Seek(123, SEEK_SET).ok());
  EXPECT_EQ(*OptimalBlockSizeForBase(r), 4898u);
  EXPECT_EQ(*r.Seek(0, SEEK_CUR), 123);
}

TEST(Deltas, Shapes) {
  Engine engine;
  const uint64_t B = 1024;
  const auto distinct = RandomBytes(10 * B, 3);
  const auto block = RandomBytes(B, 4);
  const auto triple = Cat({block, block, block});
  struct Case {
    std::string name;
    std::vector<uint8_t> base, target;
    uint64_t maxData;
    std::vector<OpSummary> want;
  };
  const auto tail = RandomBytes(100, 5);
  const auto withShortLast = Cat({distinct, tail});
  // Consecutive block indexes merge into one operation, but three equal blocks all resolve to
  // index 0 and so stay separate. A short last block matches only at the very end of the target:
  // at the front its 100 bytes are sent as literals with the 3000 that follow.
  std::vector<Case> cases = {
      {"identical_distinct", distinct, distinct, 0, {{false, 0, 10}}},
      {"identical_repeated_blocks", triple, triple, 0, {{false, 0, 1}, {false, 0, 1}, {false, 0, 1}}},
      {"insert_after_block_3",
       distinct,
       Cat({Slice(distinct, 0, 4 * B), RandomBytes(5, 6), Slice(distinct, 4 * B, distinct.size())}),
       0,
       {{false, 0, 4}, {true, 5, 0}, {false, 4, 6}}},
      {"short_last_block_only_at_end", withShortLast, Cat({tail, RandomBytes(3000, 7)}), 0, {{true, 3100, 0}}},
      {"short_last_block_at_end", withShortLast, Cat({RandomBytes(50, 8), tail}), 0, {{true, 50, 0}, {false, 10, 1}}},
      {"short_target_matches_short_base", tail, tail, 0, {{false, 0, 1}}},
      {"no_match_chunks", distinct, RandomBytes(2500, 9), 1000, {{true, 1000, 0}, {true, 1000, 0}, {true, 500, 0}}},
  };
  for (const auto& c : cases) {
    auto sig = engine.BytesSignature(c.base, c.base.size() < B ? 0 : B);
    if (c.name == "short_target_matches_short_base") sig = engine.BytesSignature(c.base, B);
    EXPECT_EQ(Summarise(engine.DeltifyBytes(c.target, sig, c.maxData)), c.want) << c.name;
  }
}

TEST(Deltas, FailuresStopAtOnceWithTheStepsMessage) {
  Engine engine;
  const auto base = RandomBytes(10000, 1);
  const auto sig = engine.BytesSignature(base, 1024);
  auto target = base;
  target.insert(target.begin() + 3000, 10, 1);

  // Blocks 0 and 1 match, then the insertion at 3000 spoils block 2. Block 3 now starts at 3082
  // and is complete at 4106, so a failure at 4000 strikes while the window advances byte by byte.
  TrickleReader failing(target, 4000);  // while rolling towards block 3
  auto err = engine.Deltify(failing, sig, 0, [](const Operation&) -> base::Error { return {}; });
  EXPECT_EQ(err.Message(), "unable to read target byte: disk on fire");

  // Ten bytes cannot fill the first 1024-byte window, so the failure belongs to the initial fill.
  TrickleReader failingEarly(target, 10);
  err = engine.Deltify(failingEarly, sig, 0, [](const Operation&) -> base::Error { return {}; });
  EXPECT_EQ(err.Message(), "unable to perform initial buffer fill: disk on fire");

  // A large source that fails part way, read in big pieces (ahead of the engine).
  class FailsAt final : public stream::Reader {
   public:
    FailsAt(std::span<const uint8_t> d, size_t at) : d_(d), at_(at) {}
    stream::IOResult Read(uint8_t* p, size_t n) override {
      if (pos_ >= at_) return {0, fire};
      // Bytes before the failure point are handed over as a short read, and the error comes alone
      // on the next call.
      size_t k = std::min({n, at_ - pos_, d_.size() - pos_});
      std::memcpy(p, d_.data() + pos_, k);
      pos_ += k;
      return {k, {}};
    }
    // One stored error is returned, so base::Is can check that this very error survives the
    // wrapping.
    const base::Error fire = base::Error::New("disk on fire");

   private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0, at_;
  };
  const auto large = RandomBytes(6 << 20, 5);
  const auto largeSig = engine.BytesSignature(large, 0);
  for (size_t at : {size_t(1) << 20, (size_t(3) << 20) + 12345}) {
    FailsAt reader(large, at);
    err = engine.Deltify(reader, largeSig, 0, [](const Operation&) -> base::Error { return {}; });
    EXPECT_TRUE(base::Is(err, reader.fire)) << at;
    EXPECT_TRUE(err.Message().starts_with("unable to")) << err.Message();
    // Hides the outer vector named base within the loop; here the reader plays the base being
    // signed.
    FailsAt base(large, at);
    EXPECT_EQ(engine.Signature(base, 0).error().Message(), "unable to read data block: disk on fire");
  }

  int sent = 0;
  const base::Error refused = base::Error::New("peer gone");
  stream::BytesReader r(target);
  // The target opens with blocks 0 and 1, yet the refusal is reported under the literal data
  // before block 3. A matched run is held back so that it can grow, and goes out when the data
  // after it has to be sent.
  err = engine.Deltify(r, sig, 0, [&](const Operation&) -> base::Error {
    sent++;
    return refused;
  });
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(base::Is(err, refused));
  EXPECT_EQ(err.Message(), "unable to transmit data preceding match: peer gone");
}

// These operations are well formed by themselves, and EnsureValid never sees the signature, so the
// bounds must be enforced while patching.
TEST(Patching, HostileOperationsFailCleanly) {
  Engine engine;
  const auto base = RandomBytes(5000, 1);
  const auto sig = engine.BytesSignature(base, 1024);
  const ::rsync::Signature empty;
  struct Case {
    std::string name;
    const ::rsync::Signature* sig;
    uint64_t start, count;
    std::string want;
  };
  // Five blocks exist, so start 4 with count 2 fails at index 5. The count of UINT64_MAX must fail
  // at its first block and not loop. UINT64_MAX / 2 times 1024 exceeds 64 bits, and is reported by
  // the seek, which comes before any block is read.
  for (const auto& c : std::vector<Case>{
           {"past_the_end", &sig, 4, 2, "unable to read block data: block index outside signature"},
           {"huge_count_on_empty_signature", &empty, 0, UINT64_MAX,
            "unable to read block data: block index outside signature"},
           {"overflowing_start", &sig, UINT64_MAX / 2, 1, "unable to seek to base location: base offset overflows"},
       }) {
    Operation op;
    op.set_start(c.start);
    op.set_count(c.count);
    auto res = engine.PatchBytes(base, *c.sig, {op});
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }
  // The last block is copied with its own, shorter length.
  Operation all;
  all.set_start(0);
  // Four blocks of 1024 and a last one of 904 make up the 5000 bytes.
  all.set_count(5);
  EXPECT_EQ(*engine.PatchBytes(base, sig, {all}), base);
}

TEST(Validation, Records) {
  auto hash = [](std::string strong) {
    BlockHash h;
    h.set_strong(strong);
    return h;
  };
  EXPECT_EQ(EnsureValid(static_cast<const BlockHash*>(nullptr)).Message(), "nil block hash");
  BlockHash h = hash("");
  EXPECT_EQ(EnsureValid(&h).Message(), "empty strong signature");

  struct SigCase {
    uint64_t bs, last;
    std::vector<std::string> strongs;
    std::string want;
  };
  // An empty want means the record is valid, as the all-zero signature of an empty base must be. A
  // one-character strong hash is enough here because the check is for emptiness; in the {"x", ""}
  // case the second hash is the one rejected.
  for (const auto& c : std::vector<SigCase>{
           {0, 0, {}, ""},
           {0, 1, {}, "block size of 0 with non-0 last block size"},
           {0, 0, {"x"}, "block size of 0 with non-0 number of hashes"},
           {10, 0, {"x"}, "non-0 block size with last block size of 0"},
           {10, 11, {"x"}, "last block size greater than block size"},
           {10, 10, {}, "non-0 block size with no block hashes"},
           {10, 10, {"x", ""}, "invalid block hash: empty strong signature"},
           {10, 5, {"x"}, ""},
       }) {
    Signature s;
    s.set_blocksize(c.bs);
    s.set_lastblocksize(c.last);
    for (auto& st : c.strongs) *s.add_hashes() = hash(st);
    EXPECT_EQ(EnsureValid(&s) ? EnsureValid(&s).Message() : "", c.want);
  }
  EXPECT_EQ(EnsureValid(static_cast<const Signature*>(nullptr)).Message(), "nil signature");

  struct OpCase {
    std::string data;
    uint64_t start, count;
    std::string want;
  };
  // Data decides the kind: with data, start and count must be 0; without it, count must be at
  // least 1, while start 0 is a valid block index.
  for (const auto& c : std::vector<OpCase>{{"a", 0, 0, ""},
                                           {"a", 1, 0, "data operation with non-0 block start index"},
                                           {"a", 0, 1, "data operation with non-0 block count"},
                                           {"", 3, 0, "block operation with 0 block count"},
                                           {"", 0, 1, ""}}) {
    Operation op;
    op.set_data(c.data);
    op.set_start(c.start);
    op.set_count(c.count);
    EXPECT_EQ(EnsureValid(&op) ? EnsureValid(&op).Message() : "", c.want);
  }
}

TEST(WeakHashes, RollingEqualsFresh) {
  const auto data = RandomBytes(5000, 11);
  // The definition, term by term, for lengths around the vector widths.
  for (size_t n : {0u, 1u, 3u, 4u, 31u, 32u, 33u, 64u, 65u, 1000u, 4096u}) {
    uint32_t r1 = 0, r2 = 0;
    for (size_t i = 0; i < n; i++) {
      r1 += data[i];
      // Weights fall from the block size of 5000 and not from n, so a short block is weighted as
      // the start of a full one. Wrapping at 32 bits is harmless, since the low 16 bits are what
      // is kept.
      r2 += static_cast<uint32_t>(5000 - i) * data[i];
    }
    ASSERT_EQ(WeakHash(data.data(), n, 5000), (r1 & 0xffff) | (r2 & 0xffff) << 16) << n;
  }
  for (uint64_t B : {1u, 7u, 1024u}) {
    uint32_t w = WeakHash(data.data(), B, B);
    uint32_t r1 = w & 0xffff, r2 = w >> 16;
    for (size_t i = 1; i + B <= data.size(); i++) {
      uint8_t out = data[i - 1], in = data[i + B - 1];
      // r1 must be updated first because r2 adds the new r1. With B = 2, moving from {5, 6} to {6,
      // 7} takes r1 from 11 to 13 and r2 from 16 to 16 - 2 * 5 + 13 = 19, which equals 2 * 6 + 7.
      // Unsigned wrap followed by the mask keeps differences below zero correct modulo 65536.
      r1 = (r1 - out + in) & 0xffff;
      r2 = (r2 - static_cast<uint32_t>(B) * out + r1) & 0xffff;
      ASSERT_EQ(r1 | r2 << 16, WeakHash(data.data() + i, B, B)) << B << " " << i;
    }
  }
}

}  // namespace
}  // namespace norvak::sync::rsync
