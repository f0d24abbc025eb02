// The heartbeat's view of the administrator's settings: whether they exist, which options
// they lock, and which organisations they allow.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/adminsettings/adminsettings_settings.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"

namespace norvak::corehost::analytics::collectors::adminsettings {

class collector : public corehost::analytics::heartbeat::Collector {
 public:
  explicit collector(std::shared_ptr<component::Settings<struct settings>> settings) : settings_(std::move(settings)) {}
  void CollectHeartbeatData(const base::Context& ctx, data::DailyHeartbeat& hb) override;

 private:
  std::shared_ptr<component::Settings<struct settings>> settings_;
};

// Registers the collector as "adminsettings".
void RegisterCollector(corehost::analytics::heartbeat::Heartbeat& hb, const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::analytics::collectors::adminsettings
