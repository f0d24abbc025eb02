/*
 * Checks and compares caches, which map paths to entries, and builds the reverse index from digest
 * to path. GenerateReverseLookupMap takes the digest width from the first entry it meets and
 * chooses an implementation with fixed-size keys to match. ReverseLookupMap merely forwards to
 * that implementation, so its callers never deal with the width.
 */
#include "sync/pkg/synchronization/core/cache.h"

#include <cstring>

#include "base/panic.h"

namespace norvak::sync::core {

namespace {

constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

base::Error CheckTimestamp(const google::protobuf::Timestamp& t) {
  if (t.seconds() < kMinTimestampSeconds) return base::Error::New("timestamp before 0001-01-01");
  if (t.seconds() > kMaxTimestampSeconds) return base::Error::New("timestamp after 9999-12-31");
  // Nanos count forward even before 1970: half a second before the epoch is seconds -1 with nanos
  // 500000000.
  if (t.nanos() < 0 || t.nanos() > 999999999) return base::Error::New("timestamp has out-of-range nanos");
  return {};
}

}  // namespace

class ReverseLookupMap::Impl {
 public:
  virtual ~Impl() = default;
  virtual void Insert(std::string_view digest, const std::string& path) = 0;
  virtual std::pair<std::string, bool> Find(std::string_view digest) const = 0;
  virtual size_t Length() const = 0;
};

namespace {

// An empty cache has no digest to take a width from, so it gets this stand-alone form, which finds
// nothing.
class EmptyLookup final : public ReverseLookupMap::Impl {
 public:
  void Insert(std::string_view, const std::string&) override {}
  std::pair<std::string, bool> Find(std::string_view) const override { return {"", false}; }
  size_t Length() const override { return 0; }
};

// Keys are the digest's first N bytes, padded with zeros when it is shorter.
template <size_t N>
class SizedLookup final : public ReverseLookupMap::Impl {
 public:
  explicit SizedLookup(size_t capacity) { map_.reserve(capacity); }
  // When two paths share a digest the later insert replaces the earlier one. Protobuf map order is
  // unspecified, so which path remains is too.
  void Insert(std::string_view digest, const std::string& path) override { map_[Key(digest)] = path; }
  std::pair<std::string, bool> Find(std::string_view digest) const override {
    auto it = map_.find(Key(digest));
    if (it == map_.end()) return {"", false};
    return {it->second, true};
  }
  size_t Length() const override { return map_.size(); }

 private:
  using KeyType = std::array<uint8_t, N>;
  struct KeyHash {
    size_t operator()(const KeyType& k) const {
      size_t h;
      // Copies the first sizeof(size_t) bytes, 8 on a 64-bit platform; the smallest N in use is
      // 16, so this stays inside the key.
      std::memcpy(&h, k.data(), sizeof(h));  // digests are uniformly distributed already
      return h;
    }
  };
  static KeyType Key(std::string_view digest) {
    KeyType k{};
    std::memcpy(k.data(), digest.data(), std::min(N, digest.size()));
    return k;
  }
  std::unordered_map<KeyType, std::string, KeyHash> map_;
};

}  // namespace

ReverseLookupMap::ReverseLookupMap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ReverseLookupMap::~ReverseLookupMap() = default;
// The source is left with a null impl_ and must not be queried afterwards.
ReverseLookupMap::ReverseLookupMap(ReverseLookupMap&&) noexcept = default;
std::pair<std::string, bool> ReverseLookupMap::Lookup(std::string_view digest) const { return impl_->Find(digest); }
size_t ReverseLookupMap::Length() const { return impl_->Length(); }

// Digest sizes are not checked here; GenerateReverseLookupMap does that itself.
base::Error EnsureValid(const Cache* c) {
  if (c == nullptr) return base::Error::New("nil cache");
  for (const auto& [path, entry] : c->entries()) {
    if (!entry.has_modificationtime()) return base::Error::New("cache entry with nil modification time detected");
    if (auto err = CheckTimestamp(entry.modificationtime()))
      return base::Wrap(err, "cache entry modification time invalid");
  }
  return {};
}

bool Equal(const Cache* a, const Cache* b) {
  // Comes before the identity test, so two null caches are not equal.
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  // With equal sizes, finding each path of a in b proves that b has no extra ones.
  if (a->entries_size() != b->entries_size()) return false;
  for (const auto& [path, x] : a->entries()) {
    auto it = b->entries().find(path);
    if (it == b->entries().end()) return false;
    const CacheEntry& y = it->second;
    // Callers are expected to have passed both caches through EnsureValid, which rejects such
    // entries with an error.
    if (!x.has_modificationtime() || !y.has_modificationtime()) base::ThrowPanic("nil modification time in cache");
    if (x.mode() != y.mode() || x.modificationtime().seconds() != y.modificationtime().seconds() ||
        x.modificationtime().nanos() != y.modificationtime().nanos() || x.size() != y.size() ||
        x.fileid() != y.fileid() || x.digest() != y.digest())
      return false;
  }
  return true;
}

base::Result<ReverseLookupMap> GenerateReverseLookupMap(const Cache& c) {
  if (c.entries().empty()) return ReverseLookupMap(std::make_unique<EmptyLookup>());
  std::unique_ptr<ReverseLookupMap::Impl> map;
  size_t width = 0;
  for (const auto& [path, entry] : c.entries()) {
    const std::string& digest = entry.digest();
    // A null map marks the first entry, which fixes the width for the rest. If it has 20 bytes, a
    // later one of 32 fails as inconsistent; a first digest of 12 bytes, or an empty one, fails as
    // unsupported.
    if (!map) {
      width = digest.size();
      switch (width) {
        case 16: map = std::make_unique<SizedLookup<16>>(c.entries_size()); break;
        case 20: map = std::make_unique<SizedLookup<20>>(c.entries_size()); break;
        case 32: map = std::make_unique<SizedLookup<32>>(c.entries_size()); break;
        default: return base::Error::New("unsupported digest size");
      }
    } else if (digest.size() != width) {
      return base::Error::New("inconsistent digest sizes");
    }
    map->Insert(digest, path);
  }
  return ReverseLookupMap(std::move(map));
}

}  // namespace norvak::sync::core
