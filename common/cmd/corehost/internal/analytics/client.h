// The analytics client decides when usage events leave the backend: the heartbeat (at the first
// running engine of the process, every 16 hours, on request and at shutdown), the drained
// command-line usage records, the first engine start with the host's inventory and the outcome
// of a freshly installed update. Every event goes through the usage-event tracker, which
// applies the user's consent; the heartbeat is not even assembled while analytics are off.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/periodic.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/analytics/internal/analyticssettings/analyticssettings_settings.h"
#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"

namespace norvak::corehost::analytics {

using Settings = analyticssettings::Settings;

// The host inventory sent once per process at the first engine start.
class Analyser {
 public:
  struct Shell {
    std::string RedactedCMD;
    std::string Path;  // not redacted: never sent
    std::string Name;
  };
  virtual ~Analyser() = default;
  virtual base::Result<Shell> GetUserShell() = 0;
  virtual std::map<std::string, std::string> GetTools() = 0;
};
class HwAnalyser {
 public:
  virtual ~HwAnalyser() = default;
  virtual data::Hw Hw() = 0;
};

class Analytics {
 public:
  virtual ~Analytics() = default;
  virtual void ResetImageUsageCounter() = 0;
  virtual void SendCliUsage() = 0;
  virtual void SendDailyHeartbeat(const base::Context& ctx) = 0;
  virtual void SendNorvakCliUsage() = 0;
  virtual void SendShutdownHeartbeatAndUsage(const base::Context& ctx) = 0;
  virtual void StartHeartbeats(const base::Context& ctx) = 0;
};

struct ClientDeps {
  std::shared_ptr<component::Settings<Settings>> settings;
  std::shared_ptr<component::SettingsUpdater<Settings>> settingsUpdater;
  std::shared_ptr<tracking::Tracker> tracker;
  heartbeat::Heartbeat* heartbeat = nullptr;
  std::shared_ptr<data::cache::Cache> dataCache;  // may be absent
  std::shared_ptr<events::Dispatcher> eventDispatcher;  // may be absent
  std::shared_ptr<Analyser> toolsAnalyser;  // absent: no inventory events
  std::shared_ptr<HwAnalyser> hwAnalyser;
  // Unpauses the VM before the shutdown heartbeat; may be absent.
  std::function<base::Error(const base::Context&)> unpause;
  // Collectors owned by other components, registered with the client's own.
  std::vector<std::pair<std::string, std::shared_ptr<heartbeat::Collector>>> collectors;
  std::chrono::nanoseconds heartbeatPeriod = std::chrono::hours(16);
};

class analytics : public Analytics, public events::EventListener, public std::enable_shared_from_this<analytics> {
 public:
  explicit analytics(ClientDeps deps);
  ~analytics() override;

  void ResetImageUsageCounter() override;
  void SendCliUsage() override;
  void SendDailyHeartbeat(const base::Context& ctx) override;
  void SendNorvakCliUsage() override;
  void SendShutdownHeartbeatAndUsage(const base::Context& ctx) override;
  void StartHeartbeats(const base::Context& ctx) override;
  base::Error HandleEvent(events::Event event) override;

 private:
  void sendDailyHeartbeat(const base::Context& ctx, const std::string& reason);
  void updateNorvakState(const std::string& state);
  void sendStartupEvents(const base::Context& ctx);
  template <typename E>
  void sendUpdateEvent();
  void sendInstalledToolsUsage(const std::string& reason);
  std::function<void()> hold();
  friend std::shared_ptr<analytics> NewClient(ClientDeps deps);

  ClientDeps d_;
  std::atomic<bool> startupEventsSent_{false};
  base::TaskGroup tasks_;
  std::mutex heartbeatsMu_;
  base::Periodic heartbeats_;
};

std::shared_ptr<analytics> NewClient(ClientDeps deps);

}  // namespace norvak::corehost::analytics
