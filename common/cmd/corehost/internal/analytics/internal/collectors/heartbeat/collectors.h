// Heartbeat collectors that the analytics client registers itself: the settings in force
// ("settings"), the host ("gatherer") and the crash-report cache ("bugsnag").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/analytics/internal/analyticssettings/analyticssettings_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"

namespace norvak::corehost::analytics::collectors::heartbeat {

using Record = analyticssettings::Settings;
using corehost::analytics::heartbeat::Collector;
using data::DailyHeartbeat;

class settingsCollector : public Collector {
 public:
  explicit settingsCollector(std::shared_ptr<component::Settings<Record>> settings) : settings_(std::move(settings)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::shared_ptr<component::Settings<Record>> settings_;
};

// The host's processors, memory and hypervisor, and when the product was first launched.
class gatherer : public Collector {
 public:
  // userIDFilePath: the anonymous user-ID file, made at the first launch.
  explicit gatherer(std::string userIDFilePath) : userIDFilePath_(std::move(userIDFilePath)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::string userIDFilePath_;
  std::mutex m_;
  base::Time firstLaunchTime_{};
};

class bugsnagCollector : public Collector {
 public:
  explicit bugsnagCollector(std::function<std::string()> reportCachePath) : path_(std::move(reportCachePath)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::function<std::string()> path_;
};

// "lastLoginDate": the Unix time as an RFC 3339 date and time to the second in the local zone.
std::string LocalDateTime(int64_t unixSeconds);

}  // namespace norvak::corehost::analytics::collectors::heartbeat
