// The scan cache (metadata and digest of every hashed file) and its reverse lookup from
// digest to a path holding that content.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "sync/pkg/synchronization/core/cache.pb.h"

namespace norvak::sync::core {

using Cache = ::core::Cache;
using CacheEntry = ::core::CacheEntry;

base::Error EnsureValid(const Cache* c);
bool Equal(const Cache* a, const Cache* b);

class ReverseLookupMap {
 public:
  // The path last stored for the digest's key.
  std::pair<std::string, bool> Lookup(std::string_view digest) const;
  size_t Length() const;

  class Impl;
  explicit ReverseLookupMap(std::unique_ptr<Impl> impl);
  ~ReverseLookupMap();
  ReverseLookupMap(ReverseLookupMap&&) noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// All digests must be 16, 20 or 32 bytes long, and all of one length.
base::Result<ReverseLookupMap> GenerateReverseLookupMap(const Cache& c);

}  // namespace norvak::sync::core
