// The client of the legacy usage exporter, kept apart so that its users need not include the
// collector's headers.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace norvak::backend::analytics {
struct Usage;
}

namespace norvak::otel::collector::exporter {

// Where the legacy usage exporter's records go (the backend's "/usage" route in the product).
class LegacyUsageClient {
 public:
  virtual ~LegacyUsageClient() = default;
  virtual base::Error IncreaseUsageCount(const base::Context& ctx, const backend::analytics::Usage& usage) = 0;
};

struct LegacyUsageClientFactory {
  std::shared_ptr<LegacyUsageClient> Client;
};

}  // namespace norvak::otel::collector::exporter
