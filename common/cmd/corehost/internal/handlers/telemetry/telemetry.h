// Whether system telemetry export is on and the anonymous user it reports under; the VM's init
// reads it once, when it writes the VM's run configuration, so any caller may ask.
#pragma once

#include <vector>

#include "base/context.h"
#include "common/pkg/backend/telemetry/telemetry.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::telemetry {

class Handler : public ipc::Handler {
 public:
  // useTelemetry: corehost's -telemetry flag.
  explicit Handler(bool useTelemetry) : useTelemetry_(useTelemetry) {}
  std::vector<ipc::Route> Routes() override;
  backend::telemetry::TelemetryConfig GetTelemetryConfig(const base::Context& ctx);

 private:
  const bool useTelemetry_;
};

}  // namespace norvak::corehost::handlers::telemetry
