#include "sync/pkg/synchronization/rsync/engine.h"

#include <immintrin.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>

#include "base/loop.h"
#include "base/panic.h"
#include "base/task.h"

namespace norvak::sync::rsync {

namespace {

const base::Error kBlockOutsideSignature = base::Error::New("block index outside signature");
const base::Error kOffsetOverflow = base::Error::New("base offset overflows");
// How much of a block run Patch copies at a time.
constexpr uint64_t kPatchPiece = 1 << 20;
// How much of a base Signature reads at a time.
constexpr uint64_t kSignaturePiece = 1 << 20;

// Weak hash -> ascending block indices, in a flat open-addressed table: the lookup runs
// once per target byte, so a miss must cost one probe.
class WeakTable {
 public:
  void Build(const Signature& sig, size_t usable) {
    entries_.clear();
    entries_.reserve(usable);
    for (size_t i = 0; i < usable; i++) entries_.push_back({sig.hashes(static_cast<int>(i)).weak(), static_cast<uint32_t>(i)});
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.weak < b.weak; });
    size_t cap = 16;
    while (cap < entries_.size() * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, Slot{});
    for (size_t i = 0; i < entries_.size();) {
      size_t j = i;
      while (j < entries_.size() && entries_[j].weak == entries_[i].weak) j++;
      size_t s = Hash(entries_[i].weak);
      while (slots_[s].count != 0) s = (s + 1) & mask_;
      slots_[s] = {entries_[i].weak, static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)};
      i = j;
    }
  }
  // The candidates of a weak hash, or an empty range.
  std::pair<const uint32_t*, size_t> Find(uint32_t weak) const {
    for (size_t s = Hash(weak);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.count == 0) return {nullptr, 0};
      if (slot.weak == weak) return {&entries_[slot.first].index, slot.count};
    }
  }
  static constexpr size_t kStride = 2;  // entries_ is (weak, index) pairs

 private:
  struct Entry {
    uint32_t weak;
    uint32_t index;
  };
  struct Slot {
    uint32_t weak = 0;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  size_t Hash(uint32_t weak) const { return (static_cast<uint64_t>(weak) * 0x9E3779B97F4A7C15ull >> 32) & mask_; }
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Reads a source ahead of its consumer on a worker of the pool, two pieces deep, so that the
// copy out of the page cache overlaps the hashing. Each piece is read as ReadFull reads it;
// the reader stops after the piece that ends the source (or fails), and the consumer stops
// asking after it.
class ReadAhead {
 public:
  ReadAhead(stream::Reader& r, size_t piece) : r_(r) {
    for (auto& slot : slots_) slot.data.resize(piece);
    reader_ = base::PoolJob("rsync read ahead", [this] { Loop(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    reader_.Join();
  }

  // The next piece; its bytes stay valid until the next call.
  stream::IOResult Next(const uint8_t*& data) {
    std::unique_lock lock(mu_);
    if (holding_) {
      slots_[current_].ready = false;
      current_ ^= 1;
      holding_ = false;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return slots_[current_].ready; });
    holding_ = true;
    data = slots_[current_].data.data();
    return {slots_[current_].n, slots_[current_].err};
  }

 private:
  struct Slot {
    std::vector<uint8_t> data;
    size_t n = 0;
    base::Error err;
    bool ready = false;
  };

  void Loop() {
    for (int slot = 0;; slot ^= 1) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stop_ || !slots_[slot].ready; });
        if (stop_) return;
      }
      // The consumer never touches a slot that is not ready, so it is filled unlocked.
      stream::IOResult res = stream::ReadFull(r_, slots_[slot].data.data(), slots_[slot].data.size());
      {
        std::lock_guard lock(mu_);
        slots_[slot].n = res.n;
        slots_[slot].err = res.err;
        slots_[slot].ready = true;
      }
      changed_.notify_all();
      if (res.err) return;
    }
  }

  stream::Reader& r_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Slot, 2> slots_;
  int current_ = 0;
  bool holding_ = false;
  bool stop_ = false;
  base::PoolJob reader_;
};

}  // namespace

struct Engine::Digest {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() {
    if (md == nullptr || ctx == nullptr) base::ThrowPanic("unable to set up SHA-1");
  }
  ~Digest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

// Helper threads for strong hashes: each batch is split by an atomic index among the
// helpers and the calling thread, which waits for the batch to finish. The threads belong
// to the engine and end with it.
class Engine::StrongHashers {
 public:
  explicit StrongHashers(size_t helpers) {
    for (size_t i = 0; i < helpers; i++) threads_.emplace_back("rsync hasher", [this] { Work(); });
  }
  ~StrongHashers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins them
  }

  void Run(Digest& own, const uint8_t* const* windows, const uint64_t* lengths, size_t count, uint8_t (*out)[20]) {
    auto job = std::make_shared<Job>();
    job->windows = windows;
    job->lengths = lengths;
    job->out = out;
    job->count = count;
    {
      std::lock_guard lock(mu_);
      job_ = job;
      generation_++;
    }
    wake_.notify_all();
    const size_t mine = Drain(own, *job);
    std::unique_lock lock(mu_);
    job->finished += mine;
    done_.wait(lock, [&] { return job->finished == job->count; });
  }

 private:
  // One batch. A helper that arrives after the batch is over finds every index taken and
  // touches none of its windows.
  struct Job {
    const uint8_t* const* windows = nullptr;
    const uint64_t* lengths = nullptr;
    uint8_t (*out)[20] = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    size_t finished = 0;  // guarded by mu_
  };

  static size_t Drain(Digest& d, Job& job) {
    size_t done = 0;
    for (size_t i; (i = job.next.fetch_add(1)) < job.count; done++) {
      EVP_DigestInit_ex2(d.ctx, d.md, nullptr);
      EVP_DigestUpdate(d.ctx, job.windows[i], job.lengths[i]);
      unsigned len = 0;
      EVP_DigestFinal_ex(d.ctx, job.out[i], &len);
    }
    return done;
  }

  void Work() {
    Digest own;
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      std::shared_ptr<Job> job = job_;
      lock.unlock();
      const size_t mine = Drain(own, *job);
      lock.lock();
      job->finished += mine;
      if (job->finished == job->count) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<base::Task> threads_;
  std::shared_ptr<Job> job_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

Engine::Engine() : strongHasher_(std::make_unique<Digest>()) {}
Engine::~Engine() = default;

void Engine::StrongMany(const uint8_t* const* windows, const uint64_t* lengths, size_t count, uint8_t (*out)[20]) {
  uint64_t total = 0;
  for (size_t i = 0; i < count; i++) total += lengths[i];
  // Below this much work the hand-over costs more than it saves.
  constexpr uint64_t kParallelBytes = 256 << 10;
  if (count < 2 || total < kParallelBytes) {
    for (size_t i = 0; i < count; i++) Strong(windows[i], lengths[i], out[i]);
    return;
  }
  if (!helpers_) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    helpers_ = std::make_unique<StrongHashers>(std::min<size_t>(3, cores - 1 == 0 ? 1 : cores - 1));
  }
  helpers_->Run(*strongHasher_, windows, lengths, count, out);
}

bool IsEmpty(const Signature& s) { return s.blocksize() == 0; }

bool IsZeroValue(const Operation& op) { return op.data().empty() && op.start() == 0 && op.count() == 0; }

void ResetToZeroMaintainingCapacity(Operation& op) {
  op.mutable_data()->clear();
  op.set_start(0);
  op.set_count(0);
}

base::Error EnsureValid(const BlockHash* h) {
  if (h == nullptr) return base::Error::New("nil block hash");
  if (h->strong().empty()) return base::Error::New("empty strong signature");
  return {};
}

base::Error EnsureValid(const Signature* s) {
  if (s == nullptr) return base::Error::New("nil signature");
  for (const auto& h : s->hashes()) {
    if (auto err = EnsureValid(&h)) return base::Wrap(err, "invalid block hash");
  }
  if (s->blocksize() == 0) {
    if (s->lastblocksize() != 0) return base::Error::New("block size of 0 with non-0 last block size");
    if (s->hashes_size() != 0) return base::Error::New("block size of 0 with non-0 number of hashes");
  } else {
    if (s->lastblocksize() == 0) return base::Error::New("non-0 block size with last block size of 0");
    if (s->lastblocksize() > s->blocksize()) return base::Error::New("last block size greater than block size");
    if (s->hashes_size() == 0) return base::Error::New("non-0 block size with no block hashes");
  }
  return {};
}

base::Error EnsureValid(const Operation* op) {
  if (op == nullptr) return base::Error::New("nil operation");
  if (!op->data().empty()) {
    if (op->start() != 0) return base::Error::New("data operation with non-0 block start index");
    if (op->count() != 0) return base::Error::New("data operation with non-0 block count");
  } else if (op->count() == 0) {
    return base::Error::New("block operation with 0 block count");
  }
  return {};
}

uint64_t OptimalBlockSizeForBaseLength(uint64_t length) {
  auto result = static_cast<uint64_t>(std::sqrt(24.0 * static_cast<double>(length)));
  return std::clamp<uint64_t>(result, 1024, 65536);
}

base::Result<uint64_t> OptimalBlockSizeForBase(stream::Seeker& base) {
  auto current = base.Seek(0, SEEK_CUR);
  if (!current.ok()) return base::Wrap(current.error(), "unable to determine current base offset");
  if (*current < 0) return base::Error::New("seek return negative starting location");
  auto length = base.Seek(0, SEEK_END);
  if (!length.ok()) return base::Wrap(length.error(), "unable to compute base length");
  if (*length < 0) return base::Error::New("seek returned negative offset");
  if (auto back = base.Seek(*current, SEEK_SET); !back.ok()) return base::Wrap(back.error(), "unable to reset base");
  return OptimalBlockSizeForBaseLength(static_cast<uint64_t>(*length));
}

namespace {

// The weighted sum W = sum over i of (n - i) * x_i and the plain sum S, both modulo 2^32
// (only their low 16 bits are used).
struct Sums {
  uint32_t s = 0, w = 0;
};

Sums SumsScalar(const uint8_t* p, size_t n) {
  // The weighted sum is the sum of the running prefix sums; four independent lanes (lane k
  // sees bytes k, k+4, ...) keep the additions from waiting on each other.
  uint32_t s1[4] = {0, 0, 0, 0}, s2[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; k++) {
      s1[k] += p[i + k];
      s2[k] += s1[k];
    }
  }
  // Byte 4j + k needs weight n - 4j - k = (n - 4 rounds - k) + 4 (rounds - j); lane k's
  // prefix-sum total is the sum of (rounds - j) x.
  const auto rounds = static_cast<uint32_t>(i / 4);
  Sums out;
  for (int k = 0; k < 4; k++) {
    out.s += s1[k];
    out.w += 4 * s2[k] + (static_cast<uint32_t>(n) - 4 * rounds - static_cast<uint32_t>(k)) * s1[k];
  }
  for (; i < n; i++) {
    out.s += p[i];
    out.w += (static_cast<uint32_t>(n) - static_cast<uint32_t>(i)) * p[i];
  }
  return out;
}

// 32 bytes at a time: per chunk its plain sum (SAD against zero) and its sum weighted
// 32..1 (multiply-add); the weights of earlier chunks grow by 32 per later chunk, which the
// running total of earlier sums supplies.
__attribute__((target("avx2"))) Sums SumsAVX2(const uint8_t* p, size_t n) {
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = zero, prefix = zero, weighted = zero;
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    prefix = _mm256_add_epi64(prefix, sum);
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(x, zero));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
  }
  alignas(32) uint64_t sums[4], prefixes[4];
  alignas(32) uint32_t w32[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), sum);
  _mm256_store_si256(reinterpret_cast<__m256i*>(prefixes), prefix);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w32), weighted);
  uint32_t w = 0;
  for (uint32_t v : w32) w += v;
  const auto s = static_cast<uint32_t>(sums[0] + sums[1] + sums[2] + sums[3]);
  const auto prefixTotal = static_cast<uint32_t>(prefixes[0] + prefixes[1] + prefixes[2] + prefixes[3]);
  // Chunk c of C was weighted 32..1; its bytes need (n - 32 (c + 1)) more each, that is
  // 32 (C - 1 - c) + (n - 32 C): the prefix totals give the first part.
  Sums out;
  out.s = s;
  out.w = w + 32 * prefixTotal + (static_cast<uint32_t>(n) - static_cast<uint32_t>(k)) * s;
  for (size_t i = k; i < n; i++) {
    out.s += p[i];
    out.w += (static_cast<uint32_t>(n) - static_cast<uint32_t>(i)) * p[i];
  }
  return out;
}

const bool hasAVX2 = __builtin_cpu_supports("avx2");

}  // namespace

uint32_t WeakHash(const uint8_t* p, size_t n, uint64_t blockSize) {
  // r1 = S and r2 = sum of (B - i) x_i = W + (B - n) S, modulo 2^16; 32-bit wrapping
  // arithmetic keeps the low 16 bits exact.
  const Sums sums = hasAVX2 ? SumsAVX2(p, n) : SumsScalar(p, n);
  const uint32_t r2 = sums.w + (static_cast<uint32_t>(blockSize) - static_cast<uint32_t>(n)) * sums.s;
  return (sums.s & 0xffff) | ((r2 & 0xffff) << 16);
}

uint8_t* Engine::BufferWithSize(uint64_t size) {
  if (buffer_.size() < size) buffer_ = std::vector<uint8_t>(size);
  return buffer_.data();
}

void Engine::Strong(const uint8_t* p, size_t n, uint8_t out[20]) {
  EVP_DigestInit_ex2(strongHasher_->ctx, strongHasher_->md, nullptr);
  EVP_DigestUpdate(strongHasher_->ctx, p, n);
  unsigned len = 0;
  EVP_DigestFinal_ex(strongHasher_->ctx, out, &len);
}

base::Result<Signature> Engine::Signature(stream::Reader& base, uint64_t blockSize) {
  if (blockSize == 0) {
    blockSize = kDefaultBlockSize;
    if (auto* seeker = dynamic_cast<stream::Seeker*>(&base)) {
      if (auto optimal = OptimalBlockSizeForBase(*seeker); optimal.ok()) blockSize = *optimal;
    }
  }
  ::rsync::Signature result;
  result.set_blocksize(blockSize);
  // Blocks are read many at a time so that their strong hashes can be taken together; the
  // result is that of reading them one by one.
  const uint64_t perPiece = std::max<uint64_t>(1, kSignaturePiece / blockSize);
  const uint8_t* buffer = BufferWithSize(perPiece * blockSize);
  std::vector<const uint8_t*> windows(perPiece);
  std::vector<uint64_t> lengths(perPiece);
  std::vector<std::array<uint8_t, 20>> strong(perPiece);
  // A base larger than one piece is read ahead on a helper thread from its second piece on.
  std::unique_ptr<ReadAhead> readAhead;
  while (true) {
    const uint8_t* piece = buffer;
    stream::IOResult res;
    if (readAhead) {
      res = readAhead->Next(piece);
    } else {
      res = stream::ReadFull(base, const_cast<uint8_t*>(buffer), perPiece * blockSize);
      if (!res.err) readAhead = std::make_unique<ReadAhead>(base, perPiece * blockSize);
    }
    if (res.err && !base::Is(res.err, base::ErrEOF) && !base::Is(res.err, base::ErrUnexpectedEOF))
      return base::Wrap(res.err, "unable to read data block");
    const uint64_t blocks = (res.n + blockSize - 1) / blockSize;
    for (uint64_t b = 0; b < blocks; b++) {
      windows[b] = piece + b * blockSize;
      lengths[b] = std::min<uint64_t>(blockSize, res.n - b * blockSize);
    }
    StrongMany(windows.data(), lengths.data(), blocks, reinterpret_cast<uint8_t(*)[20]>(strong.data()));
    for (uint64_t b = 0; b < blocks; b++) {
      BlockHash* h = result.add_hashes();
      h->set_weak(WeakHash(windows[b], lengths[b], blockSize));
      h->set_strong(strong[b].data(), 20);
    }
    if (res.err) {
      // The last block is whatever the final piece left over; a base that ends on a block
      // boundary has a full last block.
      result.set_lastblocksize(res.n % blockSize == 0 ? blockSize : res.n % blockSize);
      break;
    }
  }
  if (result.hashes_size() == 0) {
    result.set_blocksize(0);
    result.set_lastblocksize(0);
  }
  return result;
}

::rsync::Signature Engine::BytesSignature(std::span<const uint8_t> base, uint64_t blockSize) {
  stream::BytesReader reader(base);
  auto result = Signature(reader, blockSize);
  if (!result.ok()) base::ThrowPanic(base::Wrap(result.error(), "in-memory signature failure"));
  return std::move(result).value();
}

// One deltification: the sliding window over the target, the pending block run and the
// chunked read of the target (the target is read in bulk and its bytes taken one by one
// from memory, which behaves as single-byte reads without a call per byte).
class Engine::Deltifier {
 public:
  Deltifier(Engine& e, stream::Reader& target, const ::rsync::Signature& base, uint64_t m,
            const OperationTransmitter& transmit)
      : e_(e), target_(target), base_(base), transmit_(transmit), B_(base.blocksize()), L_(base.lastblocksize()),
        N_(static_cast<uint64_t>(base.hashes_size())), M_(m) {
    if (e_.targetChunk_.size() < kChunk) e_.targetChunk_.resize(kChunk);
    chunk_ = e_.targetChunk_.data();
  }

  base::Error Run() {
    const bool shortLast = L_ < B_;
    table_.Build(base_, shortLast ? N_ - 1 : N_);
    uint8_t* buf = e_.BufferWithSize(M_ + B_);
    uint64_t n = 0;
    uint32_t r1 = 0, r2 = 0;
    const auto b16 = static_cast<uint32_t>(B_);
    while (true) {
      if (n == 0 && chunkLen_ - chunkPos_ >= B_) {
        // Whole windows are already in memory: try the block-aligned ones in place (never
        // copied into the window buffer), their strong hashes taken together. They are
        // then walked in order exactly as one window after another would be: up to the
        // first that does not match, which starts the rolling search.
        const size_t count = std::min<size_t>(kBatch, (chunkLen_ - chunkPos_) / B_);
        size_t hashed = 0;
        for (size_t i = 0; i < count; i++) {
          const uint8_t* window = chunk_ + chunkPos_ + i * B_;
          batch_[i].weak = WeakHash(window, B_, B_);
          batch_[i].candidates = table_.Find(batch_[i].weak);
          if (batch_[i].candidates.second == 0) {
            batchCount_ = i + 1;
            break;
          }
          windows_[hashed] = window;
          lengths_[hashed] = B_;
          batch_[i].strong = hashed++;
          batchCount_ = i + 1;
        }
        e_.StrongMany(windows_.data(), lengths_.data(), hashed, strong_.data());
        for (size_t i = 0; i < batchCount_; i++) {
          const uint8_t* window = chunk_ + chunkPos_;
          chunkPos_ += B_;
          int64_t match = -1;
          if (batch_[i].candidates.second != 0) {
            candidates_ = batch_[i].candidates;
            match = FirstEqual(strong_[batch_[i].strong]);
            candidates_ = {nullptr, 0};
          }
          if (match >= 0) {
            if (auto err = SendBlock(static_cast<uint64_t>(match))) return base::Wrap(err, "unable to transmit match");
            continue;
          }
          std::memcpy(buf, window, B_);
          n = B_;
          r1 = batch_[i].weak & 0xffff;
          r2 = batch_[i].weak >> 16;
          break;
        }
        continue;
      }
      if (n == 0) {
        uint64_t got = 0;
        base::Error err = ReadInto(buf, B_, got);
        if (err) return base::Wrap(err, "unable to perform initial buffer fill");
        if (got < B_) {
          n = got;
          break;
        }
        n = B_;
        const uint32_t weak = WeakHash(buf, B_, B_);
        r1 = weak & 0xffff;
        r2 = weak >> 16;
      } else {
        if (n < B_) base::ThrowPanic("buffer contains less than a block worth of data");
        // The hot loop: roll byte by byte until a weak hash has candidates or the buffer
        // fills; each pass handles the bytes already in memory.
        bool found = false;
        while (!found) {
          if (chunkPos_ == chunkLen_) {
            base::Error err = Refill();
            if (err) return base::Wrap(err, "unable to read target byte");
            if (chunkPos_ == chunkLen_) goto done;
          }
          uint64_t room = M_ + B_ - n;
          uint64_t avail = chunkLen_ - chunkPos_;
          uint64_t steps = std::min(room, avail);
          const uint8_t* in = chunk_ + chunkPos_;
          uint64_t k = 0;
          for (; k < steps; k++) {
            uint8_t inb = in[k];
            uint8_t outb = buf[n - B_];
            r1 = r1 - outb + inb;
            r2 = r2 - b16 * outb + r1;
            buf[n++] = inb;
            auto cand = table_.Find((r1 & 0xffff) | ((r2 & 0xffff) << 16));
            if (cand.second != 0) {
              k++;
              candidates_ = cand;
              found = true;
              break;
            }
          }
          chunkPos_ += k;
          if (!found && n == M_ + B_) break;
        }
        if (!found) {
          // The buffer is full without a match: everything before the window is literal.
          if (auto err = SendData(buf, M_)) return base::Wrap(err, "unable to transmit data before truncation");
          std::memmove(buf, buf + M_, B_);
          n = B_;
          continue;
        }
      }
      if (n == B_ && candidates_.second == 0) candidates_ = table_.Find((r1 & 0xffff) | ((r2 & 0xffff) << 16));
      if (candidates_.second != 0) {
        const int64_t match = Strongest(buf + n - B_, B_);
        candidates_ = {nullptr, 0};
        if (match >= 0) {
          if (auto err = SendData(buf, n - B_)) return base::Wrap(err, "unable to transmit data preceding match");
          if (auto err = SendBlock(static_cast<uint64_t>(match))) return base::Wrap(err, "unable to transmit match");
          n = 0;
          continue;
        }
      }
      if (n == M_ + B_) {
        if (auto err = SendData(buf, M_)) return base::Wrap(err, "unable to transmit data before truncation");
        std::memmove(buf, buf + M_, B_);
        n = B_;
      }
    }
  done:
    if (shortLast && n >= L_) {
      const uint8_t* tail = buf + n - L_;
      const BlockHash& last = base_.hashes(static_cast<int>(N_ - 1));
      if (WeakHash(tail, L_, B_) == last.weak()) {
        e_.Strong(tail, L_, e_.strongHashBuffer_);
        if (last.strong().size() == 20 && std::memcmp(last.strong().data(), e_.strongHashBuffer_, 20) == 0) {
          if (auto err = SendData(buf, n - L_)) return base::Wrap(err, "unable to transmit data");
          if (auto err = SendBlock(N_ - 1)) return base::Wrap(err, "unable to transmit operation");
          n = 0;
        }
      }
    }
    if (auto err = SendData(buf, n)) return base::Wrap(err, "unable to send final data operation");
    if (runCount_ != 0) {
      if (auto err = FlushRun()) return base::Wrap(err, "unable to send final block operation");
    }
    return {};
  }

 private:
  static constexpr size_t kChunk = 2 << 20;
  static constexpr size_t kBatch = 128;
  struct Window {
    uint32_t weak = 0;
    std::pair<const uint32_t*, size_t> candidates{nullptr, 0};
    size_t strong = 0;
  };
  std::array<Window, kBatch> batch_;
  size_t batchCount_ = 0;
  std::array<const uint8_t*, kBatch> windows_{};
  std::array<uint64_t, kBatch> lengths_{};
  std::array<uint8_t[20], kBatch> strong_{};

  // The first candidate (lowest index) whose strong hash equals the window's, or -1. The
  // strong hash is computed only when the weak hash has candidates, and once.
  int64_t Strongest(const uint8_t* window, uint64_t size) {
    e_.Strong(window, size, e_.strongHashBuffer_);
    return FirstEqual(e_.strongHashBuffer_);
  }

  int64_t FirstEqual(const uint8_t digest[20]) const {
    for (size_t c = 0; c < candidates_.second; c++) {
      const uint32_t j = candidates_.first[c * WeakTable::kStride];
      const std::string& strong = base_.hashes(static_cast<int>(j)).strong();
      if (strong.size() == 20 && std::memcmp(strong.data(), digest, 20) == 0) return j;
    }
    return -1;
  }

  base::Error Refill() {
    chunkPos_ = chunkLen_ = 0;
    if (pendingErr_) {
      base::Error err = pendingErr_;
      pendingErr_ = {};
      return err;
    }
    if (eof_) return {};
    stream::IOResult res;
    if (readAhead_) {
      res = readAhead_->Next(chunk_);
      if (base::Is(res.err, base::ErrUnexpectedEOF)) res.err = base::ErrEOF;  // a short last piece
    } else {
      chunk_ = e_.targetChunk_.data();
      res = target_.Read(e_.targetChunk_.data(), kChunk);
      // A target that fills a whole chunk at once is large: read the rest ahead.
      if (!res.err && res.n == kChunk) readAhead_ = std::make_unique<ReadAhead>(target_, kChunk);
    }
    chunkLen_ = res.n;
    if (res.err) {
      if (!base::Is(res.err, base::ErrEOF)) {
        // Data that came with the failure is processed first; the failure is reported
        // when the next byte is wanted.
        if (res.n == 0) return res.err;
        pendingErr_ = res.err;
      }
      eof_ = true;
    }
    return {};
  }

  base::Error ReadInto(uint8_t* p, uint64_t want, uint64_t& got) {
    got = 0;
    while (got < want) {
      if (chunkPos_ == chunkLen_) {
        NORVAK_RETURN_IF_ERROR(Refill());
        if (chunkPos_ == chunkLen_) return {};
      }
      uint64_t k = std::min(want - got, chunkLen_ - chunkPos_);
      std::memcpy(p + got, chunk_ + chunkPos_, k);
      got += k;
      chunkPos_ += k;
    }
    return {};
  }

  base::Error Transmit(Operation& op) { return transmit_(op); }

  base::Error FlushRun() {
    Operation& op = e_.operation_;
    ResetToZeroMaintainingCapacity(op);
    op.set_start(runFirst_);
    op.set_count(runCount_);
    runCount_ = 0;
    return Transmit(op);
  }

  base::Error SendData(const uint8_t* p, uint64_t k) {
    if (k == 0) return {};
    if (runCount_ != 0) NORVAK_RETURN_IF_ERROR(FlushRun());
    Operation& op = e_.operation_;
    for (uint64_t off = 0; off < k; off += M_) {
      uint64_t len = std::min(M_, k - off);
      ResetToZeroMaintainingCapacity(op);
      op.mutable_data()->assign(reinterpret_cast<const char*>(p + off), len);
      NORVAK_RETURN_IF_ERROR(Transmit(op));
    }
    return {};
  }

  base::Error SendBlock(uint64_t j) {
    if (runCount_ != 0 && j == runFirst_ + runCount_) {
      runCount_++;
      return {};
    }
    if (runCount_ != 0) NORVAK_RETURN_IF_ERROR(FlushRun());
    runFirst_ = j;
    runCount_ = 1;
    return {};
  }

  Engine& e_;
  stream::Reader& target_;
  const ::rsync::Signature& base_;
  const OperationTransmitter& transmit_;
  const uint64_t B_, L_, N_, M_;
  WeakTable table_;
  std::pair<const uint32_t*, size_t> candidates_{nullptr, 0};
  const uint8_t* chunk_;
  size_t chunkPos_ = 0, chunkLen_ = 0;
  std::unique_ptr<ReadAhead> readAhead_;
  bool eof_ = false;
  base::Error pendingErr_;
  uint64_t runFirst_ = 0, runCount_ = 0;
};

base::Error Engine::Deltify(stream::Reader& target, const ::rsync::Signature& base, uint64_t maxDataOpSize,
                            const OperationTransmitter& transmit) {
  const uint64_t m = maxDataOpSize == 0 ? kDefaultMaximumDataOperationSize : maxDataOpSize;
  if (base.hashes_size() == 0) {
    // An empty base: the whole target is literal data.
    uint8_t* chunk = BufferWithSize(m);
    while (true) {
      stream::IOResult res = stream::ReadFull(target, chunk, m);
      if (res.err && base::Is(res.err, base::ErrEOF)) return {};
      if (res.err && !base::Is(res.err, base::ErrUnexpectedEOF)) return base::Wrap(res.err, "unable to read target");
      ResetToZeroMaintainingCapacity(operation_);
      operation_.mutable_data()->assign(reinterpret_cast<const char*>(chunk), res.n);
      if (auto err = transmit(operation_)) return base::Wrap(err, "unable to transmit data operation");
      if (res.err) return {};
    }
  }
  Deltifier d(*this, target, base, m, transmit);
  return d.Run();
}

std::vector<Operation> Engine::DeltifyBytes(std::span<const uint8_t> target, const ::rsync::Signature& base,
                                            uint64_t maxDataOpSize) {
  stream::BytesReader reader(target);
  std::vector<Operation> ops;
  auto err = Deltify(reader, base, maxDataOpSize, [&](const Operation& op) -> base::Error {
    ops.push_back(op);
    return {};
  });
  if (err) base::ThrowPanic(base::Wrap(err, "in-memory deltification failure"));
  return ops;
}

base::Error Engine::Patch(stream::Writer& destination, stream::Reader& base, stream::Seeker& baseSeeker,
                          const ::rsync::Signature& signature, const Operation& op) {
  if (!op.data().empty()) {
    auto res = stream::WriteAll(destination, reinterpret_cast<const uint8_t*>(op.data().data()), op.data().size());
    if (res.err) return base::Wrap(res.err, "unable to write data");
    return {};
  }
  const uint64_t B = signature.blocksize(), N = static_cast<uint64_t>(signature.hashes_size());
  if (B != 0 && op.start() > static_cast<uint64_t>(INT64_MAX) / B)
    return base::Wrap(kOffsetOverflow, "unable to seek to base location");
  if (auto pos = baseSeeker.Seek(static_cast<int64_t>(op.start() * B), SEEK_SET); !pos.ok())
    return base::Wrap(pos.error(), "unable to seek to base location");
  // Consecutive blocks are contiguous in the base, so a run is copied in large pieces.
  const uint64_t blocksPerPiece = B == 0 ? 1 : std::max<uint64_t>(1, kPatchPiece / B);
  uint8_t* buffer = BufferWithSize(blocksPerPiece * B);
  for (uint64_t i = 0; i < op.count();) {
    const uint64_t index = op.start() + i;
    // A run past the signature cannot be read from the base; with an empty signature
    // (block size 0) nothing would ever fail, so the index is checked here.
    if (index >= N || index < op.start()) return base::Wrap(kBlockOutsideSignature, "unable to read block data");
    const uint64_t blocks = std::min({blocksPerPiece, op.count() - i, N - index});
    const bool last = index + blocks == N;
    const uint64_t lastSize = last ? signature.lastblocksize() : B;
    if (lastSize > B) return base::Wrap(kBlockOutsideSignature, "unable to read block data");
    const uint64_t size = (blocks - 1) * B + lastSize;
    auto res = stream::ReadFull(base, buffer, size);
    if (res.err) return base::Wrap(res.err, "unable to read block data");
    auto w = stream::WriteAll(destination, buffer, size);
    if (w.err) return base::Wrap(w.err, "unable to write block data");
    i += blocks;
  }
  return {};
}

base::Result<std::vector<uint8_t>> Engine::PatchBytes(std::span<const uint8_t> base, const ::rsync::Signature& signature,
                                                      const std::vector<Operation>& ops) {
  stream::BytesReader reader(base);
  stream::BytesWriter out;
  for (const auto& op : ops) {
    if (auto err = Patch(out, reader, reader, signature, op)) return err;
  }
  return std::move(out.bytes);
}

}  // namespace norvak::sync::rsync
