// The usage data cache: what other programs report through the analytics routes, held in
// memory until the next send, and the start-up times measured from the engine's states. The
// analytics client drains the command-line records into events; the counters and timings go
// into the heartbeat through the cache's collector "datacache". Nothing is persisted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/data/images/images.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/pkg/backend/analytics/analytics.h"

namespace norvak::corehost::analytics::data::cache {

using Usage = backend::analytics::Usage;
using NorvakCliUsage = backend::analytics::NorvakCliUsage;

struct settings {
  bool KubernetesEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (KubernetesEnabled))

class Cache : public heartbeat::Collector, public events::EventListener {
 public:
  // Every stored record; the store is emptied.
  virtual std::vector<Usage> GetCliUsage() = 0;
  virtual std::vector<NorvakCliUsage> GetNorvakCliUsage() = 0;
  virtual void RegisterCollector(heartbeat::Heartbeat& hb) = 0;
  virtual void ResetImageUsageCounter() = 0;
  // What of a container creation may be sent; nothing without an image usage filter.
  virtual base::Result<images::Redacted> RedactImageUsage(const base::Context& ctx,
                                                          const backend::analytics::ImageUsage& usage) = 0;
  virtual void UpdateCliUsage(const Usage& usage) = 0;
  virtual void UpdateNorvakCliUsage(const NorvakCliUsage& usage) = 0;
  virtual void UpdateProxyUsage(const Usage& usage) = 0;
};

class dataCache : public Cache, public std::enable_shared_from_this<dataCache> {
 public:
  // Made with make_shared: the heartbeat holds the cache's collector by a weak reference.
  explicit dataCache(std::shared_ptr<component::Settings<settings>> view);

  std::vector<Usage> GetCliUsage() override;
  std::vector<NorvakCliUsage> GetNorvakCliUsage() override;
  void RegisterCollector(heartbeat::Heartbeat& hb) override;
  void ResetImageUsageCounter() override;
  base::Result<images::Redacted> RedactImageUsage(const base::Context& ctx,
                                                  const backend::analytics::ImageUsage& usage) override;
  void SetImageUsageFilter(std::shared_ptr<images::ImageUsageFilter> filter) { imageUsageFilter_ = std::move(filter); }
  void UpdateCliUsage(const Usage& usage) override;
  void UpdateNorvakCliUsage(const NorvakCliUsage& usage) override;
  void UpdateProxyUsage(const Usage& usage) override;
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& heartbeat) override;
  base::Error HandleEvent(events::Event event) override;
  void updateKubernetesState(const std::string& state);

 private:
  void updateNorvakState(const std::string& state);

  std::mutex lock_;
  std::map<std::string, int64_t> proxyUsage_;
  std::map<std::string, Usage> cliUsageData_;
  base::Time startTime_;
  double appStartupTime_ = 0;
  std::string lastNorvakState_;
  base::Time norvakStartTime_;
  double norvakStartupTime_ = 0;
  base::Time kubernetesStartTime_;
  double kubernetesStartupTime_ = 0;
  std::map<std::string, NorvakCliUsage> norvakCliUsageData_;
  std::shared_ptr<component::Settings<settings>> settings_;
  std::shared_ptr<images::ImageUsageFilter> imageUsageFilter_;
};

// The cache, subscribed to the dispatcher (when there is one).
std::shared_ptr<Cache> NewCache(const std::shared_ptr<component::Factory>& factory,
                                const std::shared_ptr<events::Dispatcher>& dispatcher,
                                std::shared_ptr<images::ImageUsageFilter> imageUsageFilter = nullptr);

}  // namespace norvak::corehost::analytics::data::cache
