// Blob descriptors kept in memory, so that repeated questions about one blob cost one HEAD.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "registry/registry.h"

namespace norvak::registry::storage::cache {

class BlobDescriptorCacheProvider : public BlobDescriptorService {
 public:
  virtual base::Result<std::shared_ptr<BlobDescriptorService>> RepositoryScoped(const std::string& repo) = 0;
};

// Prefers the cache; asks the backend on a miss and keeps its answer. Never fails because of
// its cache.
std::shared_ptr<BlobDescriptorService> NewCachedBlobStatter(std::shared_ptr<BlobDescriptorService> cache,
                                                            std::shared_ptr<BlobDescriptorService> backend);

std::shared_ptr<BlobDescriptorCacheProvider> NewInMemoryBlobDescriptorCacheProvider();

// The checks every stored descriptor passes.
base::Error ValidateDescriptor(const Descriptor& d);

// The "cache" counter's count for a request type ("Request", "Hit", "Miss").
double CacheCount(const std::string& type);

}  // namespace norvak::registry::storage::cache
