// corehost's telemetry slot filled by the telemetry core: usage events through the tracker,
// counters through the metrics, crash reports and their tabs through the report service.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/startup/startup.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"

namespace norvak::corehost::telemetrylink {

class Live : public Telemetry {
 public:
  explicit Live(std::shared_ptr<analytics::startup::Telemetry> t) : t_(std::move(t)) {}

  void TrackEvent(const std::string& name, const base::json::Any& fields) override;
  void Count(const std::string& name, double delta, const std::map<std::string, std::string>& attrs) override;
  void FYI(const base::Error& err, const Tabs& tabs) override;
  void UserIsBlocked(const base::Error& err, const Tabs& tabs) override;
  void SetTabValue(const std::string& tab, const base::json::Any& value) override;
  void Shutdown() override;

  const std::shared_ptr<analytics::startup::Telemetry>& core() const { return t_; }

 private:
  std::shared_ptr<analytics::startup::Telemetry> t_;
};

// Starts the telemetry core over the backend's settings: the send gate follows the
// analytics settings, experimental features their setting. A core that cannot start costs
// the backend its telemetry only: the error is logged and the no-op form is returned.
std::shared_ptr<Telemetry> StartLive(const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
                                     analytics::startup::Options options = {});

}  // namespace norvak::corehost::telemetrylink
