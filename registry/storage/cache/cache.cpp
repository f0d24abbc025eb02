/*
 * Answers questions about blob descriptors from memory, with a backend behind the cache for what
 * it lacks. cachedBlobStatter joins the two and counts requests, hits and misses. The in-memory
 * provider keeps one global map and a map for each repository that has been stored to; a
 * repository's handle reads its own map, and its stores go there first and then to the global one.
 * The maps share one class, which checks digests and descriptors and has its own lock, while the
 * provider's lock guards which repository has which map.
 */
#include "registry/storage/cache/cache.h"

#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "engineclient/reference/reference.h"
#include "registry/metrics/metrics.h"

namespace norvak::registry::storage::cache {
namespace {

// The counter is made on the first call and never destroyed, so it can still be counted on while
// the process shuts down.
metrics::LabeledCounter& cacheCount() {
  static base::NoDestructor<std::shared_ptr<metrics::LabeledCounter>> c(
      metrics::StorageNamespace().NewLabeledCounter("cache", "The number of cache request received", {"type"}));
  return **c;
}
// Filed while the process starts.
[[maybe_unused]] const bool kCounterFiled = (cacheCount(), true);

class cachedBlobStatter : public BlobDescriptorService {
 public:
  cachedBlobStatter(std::shared_ptr<BlobDescriptorService> cache, std::shared_ptr<BlobDescriptorService> backend)
      : cache_(std::move(cache)), backend_(std::move(backend)) {}

  base::Result<Descriptor> Stat(const base::Context& ctx, const std::string& digest) override {
    cacheCount().WithValues({"Request"})->Inc();
    auto hit = cache_->Stat(ctx, digest);
    // Any failure of the cache counts as a miss, not only an unknown blob, so each request adds
    // one to "Request" and one to either "Hit" or "Miss".
    if (hit.ok()) {
      cacheCount().WithValues({"Hit"})->Inc();
      return hit;
    }
    cacheCount().WithValues({"Miss"})->Inc();
    auto d = backend_->Stat(ctx, digest);
    // A backend error is handed on and not remembered; the next Stat for the digest asks the
    // backend again.
    if (!d.ok()) return d.error();
    // An entry the cache refuses (an empty media type, say) is only not kept.
    cache_->SetDescriptor(ctx, digest, *d).IgnoreError();
    return d;
  }
  base::Error Clear(const base::Context& ctx, const std::string& digest) override {
    if (auto err = cache_->Clear(ctx, digest)) return err;
    return backend_->Clear(ctx, digest);
  }
  // Fills the cache alone; the backend is not told, and a refusal by the cache is dropped.
  base::Error SetDescriptor(const base::Context& ctx, const std::string& digest, const Descriptor& d) override {
    cache_->SetDescriptor(ctx, digest, d).IgnoreError();
    return {};
  }

 private:
  std::shared_ptr<BlobDescriptorService> cache_;
  std::shared_ptr<BlobDescriptorService> backend_;
};

// One map from digest to descriptor. Lookups share the lock; storing and clearing take it alone.
class mapBlobDescriptorCache : public BlobDescriptorService {
 public:
  base::Result<Descriptor> Stat(const base::Context&, const std::string& digest) override {
    // A malformed digest gets its parse error, not ErrUnknownBlob. inMemoryProvider::SetDescriptor
    // relies on the difference to tell "not stored yet" from "cannot be stored".
    if (auto d = ParseDigest(digest); !d.ok()) return d.error();
    std::shared_lock lock(mu_);
    auto it = descriptors_.find(digest);
    if (it == descriptors_.end()) return ErrUnknownBlob;
    return it->second;
  }
  base::Error Clear(const base::Context&, const std::string& digest) override {
    std::unique_lock lock(mu_);
    // Erasing a digest that is not there is no error.
    descriptors_.erase(digest);
    return {};
  }
  base::Error SetDescriptor(const base::Context&, const std::string& digest, const Descriptor& d) override {
    if (auto p = ParseDigest(digest); !p.ok()) return p.error();
    // The key and d.Digest are checked separately because they may differ, as when a sha512 key
    // holds a descriptor with a sha256 digest. An entry already under the key is replaced.
    if (auto err = ValidateDescriptor(d)) return err;
    std::unique_lock lock(mu_);
    descriptors_[digest] = d;
    return {};
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, Descriptor> descriptors_;
};

// "sha256:ab" gives "sha256"; without a colon find returns npos and the whole text comes back.
std::string_view algorithmOf(std::string_view digest) { return digest.substr(0, digest.find(':')); }

class inMemoryProvider;

class repositoryScopedCache : public BlobDescriptorService {
 public:
  repositoryScopedCache(std::string repo, std::shared_ptr<inMemoryProvider> parent,
                        std::shared_ptr<mapBlobDescriptorCache> repository)
      : repo_(std::move(repo)), parent_(std::move(parent)), repository_(std::move(repository)) {}
  base::Result<Descriptor> Stat(const base::Context& ctx, const std::string& digest) override;
  base::Error Clear(const base::Context& ctx, const std::string& digest) override;
  base::Error SetDescriptor(const base::Context& ctx, const std::string& digest, const Descriptor& d) override;

 private:
  // Copies the pointer under the provider's lock, which is released before the map's own lock is
  // taken.
  std::shared_ptr<mapBlobDescriptorCache> current();

  std::string repo_;
  // Shared ownership, so a handle may outlive the caller's hold on the provider.
  std::shared_ptr<inMemoryProvider> parent_;
  // Null until there is a map for the repository; guarded by parent_->mu_, since SetDescriptor may
  // fill it in later.
  std::shared_ptr<mapBlobDescriptorCache> repository_;
};

class inMemoryProvider : public BlobDescriptorCacheProvider, public std::enable_shared_from_this<inMemoryProvider> {
 public:
  base::Result<Descriptor> Stat(const base::Context& ctx, const std::string& digest) override {
    return global_.Stat(ctx, digest);
  }
  base::Error Clear(const base::Context& ctx, const std::string& digest) override { return global_.Clear(ctx, digest); }
  base::Error SetDescriptor(const base::Context& ctx, const std::string& digest, const Descriptor& d) override {
    auto known = global_.Stat(ctx, digest);
    if (known.ok()) return {};  // a digest already known keeps its first descriptor
    if (known.error() != ErrUnknownBlob) return known.error();
    // With key "sha512:b..." and d.Digest "sha256:c...", the descriptor goes under the sha256
    // digest first and then under the key. With equal algorithms it goes under the key alone.
    if (algorithmOf(digest) != algorithmOf(d.Digest)) {
      if (auto err = global_.SetDescriptor(ctx, d.Digest, d)) return err;
    }
    return global_.SetDescriptor(ctx, digest, d);
  }
  base::Result<std::shared_ptr<BlobDescriptorService>> RepositoryScoped(const std::string& repo) override {
    // The name is only checked here; the map is keyed by the string as passed.
    auto parsed = engineclient::reference::ParseNormalizedNamed(repo);
    if (!parsed.ok()) return parsed.error();
    std::shared_ptr<mapBlobDescriptorCache> found;
    {
      std::shared_lock lock(mu_);
      auto it = repositories_.find(repo);
      if (it != repositories_.end()) found = it->second;
    }
    // Asking for a handle adds no map, so repositories_ grows only with stores. shared_from_this
    // needs the provider to be owned by a shared_ptr, which NewInMemoryBlobDescriptorCacheProvider
    // sees to.
    return std::shared_ptr<BlobDescriptorService>(
        std::make_shared<repositoryScopedCache>(repo, shared_from_this(), std::move(found)));
  }

  // Guards repositories_ and the repository_ pointer of each handle; global_ locks itself.
  std::shared_mutex mu_;
  mapBlobDescriptorCache global_;
  std::map<std::string, std::shared_ptr<mapBlobDescriptorCache>> repositories_;
};

std::shared_ptr<mapBlobDescriptorCache> repositoryScopedCache::current() {
  std::unique_lock lock(parent_->mu_);
  return repository_;
}

base::Result<Descriptor> repositoryScopedCache::Stat(const base::Context& ctx, const std::string& digest) {
  auto repo = current();
  if (!repo) return ErrUnknownBlob;
  return repo->Stat(ctx, digest);
}

base::Error repositoryScopedCache::Clear(const base::Context& ctx, const std::string& digest) {
  auto repo = current();
  // Nothing was stored through a map this handle knows, so there is nothing to clear; the global
  // map is not touched in either case.
  if (!repo) return ErrUnknownBlob;
  return repo->Clear(ctx, digest);
}

base::Error repositoryScopedCache::SetDescriptor(const base::Context& ctx, const std::string& digest,
                                                 const Descriptor& d) {
  std::shared_ptr<mapBlobDescriptorCache> repo;
  {
    std::unique_lock lock(parent_->mu_);
    if (!repository_) {
      auto& slot = parent_->repositories_[repo_];
      // Another handle for the same repository may have made the map already; then both share it.
      if (!slot) slot = std::make_shared<mapBlobDescriptorCache>();
      repository_ = slot;
    }
    repo = repository_;
  }
  // Runs after the provider's lock is released, on the local pointer. A descriptor refused here
  // does not reach the global map.
  if (auto err = repo->SetDescriptor(ctx, digest, d)) return err;
  return parent_->SetDescriptor(ctx, digest, d);
}

}  // namespace

std::shared_ptr<BlobDescriptorService> NewCachedBlobStatter(std::shared_ptr<BlobDescriptorService> cache,
                                                            std::shared_ptr<BlobDescriptorService> backend) {
  return std::make_shared<cachedBlobStatter>(std::move(cache), std::move(backend));
}

std::shared_ptr<BlobDescriptorCacheProvider> NewInMemoryBlobDescriptorCacheProvider() {
  return std::make_shared<inMemoryProvider>();
}

// Checks digest, size and media type in that order and reports the first that fails; a size of 0
// passes.
base::Error ValidateDescriptor(const Descriptor& d) {
  if (auto p = ParseDigest(d.Digest); !p.ok()) return p.error();
  if (d.Size < 0) return base::Errorf("cache: invalid length in descriptor: %v < 0", d.Size);
  if (d.MediaType.empty()) return base::Errorf("cache: empty mediatype on descriptor: %v", DescriptorText(d));
  return {};
}

double CacheCount(const std::string& type) {
  auto* c = dynamic_cast<metrics::Collector*>(&cacheCount());
  auto values = c->Collect();
  auto it = values.find({type});
  // A type that was not counted yet has no entry and reads as 0.
  return it == values.end() ? 0 : it->second;
}

}  // namespace norvak::registry::storage::cache
