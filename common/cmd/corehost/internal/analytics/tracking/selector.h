// The transport selector: every send, identify and close goes to the transports whose feature
// flag is on; when a flag changes, every event still in the write cache is sent again through
// the transports now on, so that switching transports loses nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/client.h"
#include "common/cmd/corehost/internal/features/manager.h"

namespace norvak::corehost::analytics::tracking {

using internal::Properties;
using internal::trackingClient;

class trackingClientProxy : public trackingClient {
 public:
  trackingClientProxy(std::shared_ptr<writecache::Cache> wc, features::Manager& manager,
                      std::map<std::string, std::shared_ptr<trackingClient>> wrapped);
  ~trackingClientProxy() override;

  base::Error SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                        const Properties& context) override;
  base::Error Identify(const std::string& id, const Properties& traits) override;
  base::Error Close() override;

 private:
  void OnChange(const std::map<features::FeatureName, features::FeatureFlagValue>& changed);

  std::shared_ptr<writecache::Cache> wc_;
  std::map<std::string, std::shared_ptr<trackingClient>> wrappedClients_;
  std::mutex mu_;
  std::map<std::string, bool> enabledClients_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the selector over both transports (replaceable by tests).
using TransportFactory = std::function<base::Result<std::shared_ptr<trackingClient>>(
    const base::Context& ctx, const std::string& endpoint, std::shared_ptr<writecache::Cache> wc,
    features::Manager& manager)>;
base::Result<std::shared_ptr<trackingClient>> NewTransports(const base::Context& ctx, const std::string& endpoint,
                                                            std::shared_ptr<writecache::Cache> wc,
                                                            features::Manager& manager);

}  // namespace norvak::corehost::analytics::tracking
