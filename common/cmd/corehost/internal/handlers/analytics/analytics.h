// The door through which the other programs feed the usage analytics: free-form events, usage
// counters of the command-line tools and the engine API proxies, shellgate's runs, container
// creations and the VM's out-of-memory kills; callers may also have the usage sent now and
// read the anonymous user. Served on the backend and the CLI servers alike, to any caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "common/cmd/corehost/internal/analytics/client.h"
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"
#include "common/cmd/corehost/internal/analytics/data/containers/containers.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::analytics {

namespace records = backend::analytics;

class Handler : public ipc::Handler, public corehost::analytics::heartbeat::Collector {
 public:
  Handler(std::shared_ptr<corehost::analytics::tracking::Tracker> tracker,
          std::shared_ptr<corehost::analytics::Analytics> analyticsInstance,
          std::shared_ptr<corehost::analytics::data::cache::Cache> analyticsCache,
          std::shared_ptr<corehost::analytics::data::containers::ContainerEventTracker> containerTracker = nullptr);
  std::vector<ipc::Route> Routes() override;

  base::Error Track(const base::Context& ctx, const std::map<std::string, base::json::Any>& body,
                    const std::string& event);
  uint64_t IncreaseOOMKills(const base::Context& ctx);
  base::Error IncreaseUsageCount(const base::Context& ctx, const records::Usage& usage);
  base::Error SendUsage(const base::Context& ctx);
  base::Error SendCliUsage(const base::Context& ctx);
  base::Error UpdateNorvakCliUsage(const base::Context& ctx, const records::NorvakCliUsage& usage);
  base::Error SendNorvakCliUsage(const base::Context& ctx);
  base::Error UpdateImageUsage(const base::Context& ctx, const records::ImageUsage& usage);
  std::string GetUserId(const base::Context& ctx);

  void CollectHeartbeatData(const base::Context& ctx, corehost::analytics::data::DailyHeartbeat& hb) override;

 private:
  std::shared_ptr<corehost::analytics::tracking::Tracker> tracker_;
  std::shared_ptr<corehost::analytics::Analytics> analyticsInstance_;
  std::shared_ptr<corehost::analytics::data::cache::Cache> analyticsCache_;
  std::shared_ptr<corehost::analytics::data::containers::ContainerEventTracker> containerTracker_;
  std::atomic<uint64_t> oomKills_{0};
};

}  // namespace norvak::corehost::handlers::analytics
