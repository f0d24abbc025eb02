#include "sync/pkg/synchronization/hashing/xxh128/xxh128.h"

#include <xxhash.h>

namespace norvak::sync::hashing::xxh128 {

// XXH3's 64-bit and 128-bit variants share one streaming state (same reset, same
// accumulation); only the final digest differs, so one state serves both sums.
struct Hasher::State {
  XXH3_state_t* s128 = XXH3_createState();
  ~State() { XXH3_freeState(s128); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) { Reset(); }
Hasher::~Hasher() = default;

void Hasher::Write(const uint8_t* p, size_t n) {
  XXH3_128bits_update(state_->s128, p, n);
}

void Hasher::Reset() {
  XXH3_128bits_reset(state_->s128);
}

std::pair<uint64_t, uint64_t> Hasher::Sum128() const {
  XXH128_hash_t h = XXH3_128bits_digest(state_->s128);
  return {h.high64, h.low64};
}

uint64_t Hasher::Sum64() const { return XXH3_64bits_digest(state_->s128); }

void Hasher::Sum(std::vector<uint8_t>& out) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_->s128));
  out.insert(out.end(), c.digest, c.digest + sizeof(c.digest));
}

std::unique_ptr<Hasher> New() { return std::make_unique<Hasher>(); }

}  // namespace norvak::sync::hashing::xxh128
