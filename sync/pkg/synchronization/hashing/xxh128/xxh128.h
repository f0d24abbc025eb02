// XXH3 with 128-bit output as a streaming digest; the digest bytes are the canonical
// big-endian form (high half first).
#pragma once

#include <memory>

#include "sync/pkg/stream/io.h"

namespace norvak::sync::hashing::xxh128 {

class Hasher final : public stream::Hash {
 public:
  Hasher();
  ~Hasher() override;
  void Write(const uint8_t* p, size_t n) override;
  void WriteString(std::string_view s) { Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  using stream::Hash::Sum;
  void Sum(std::vector<uint8_t>& out) override;
  void Reset() override;
  size_t Size() const override { return 16; }
  size_t BlockSize() const override { return 64; }
  // High and low 64 bits.
  std::pair<uint64_t, uint64_t> Sum128() const;
  uint64_t Sum64() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<Hasher> New();

}  // namespace norvak::sync::hashing::xxh128
