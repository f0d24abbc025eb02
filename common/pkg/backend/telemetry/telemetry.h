// Whether system telemetry is exported, and for whom.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::telemetry {

struct TelemetryConfig {
  bool SystemTelemetryEnabled{};
  std::string UserId{};
  bool operator==(const telemetry::TelemetryConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(TelemetryConfig, (), (SystemTelemetryEnabled, UserId))
NORVAK_TAGS(TelemetryConfig, {"SystemTelemetryEnabled", R"(json:"systemTelemetryEnabled")"}, {"UserId", R"(json:"userId")"})

}  // namespace norvak::backend::telemetry

NORVAK_JSON_EXTERN(norvak::backend::telemetry::TelemetryConfig);
