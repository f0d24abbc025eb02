/*
 * Reads an event's time from its "timestamp" property, a string as RFC 3339 or a number as Unix
 * nanoseconds, and falls back to the current time for a missing, malformed or otherwise typed
 * value.
 */
#include "common/cmd/corehost/internal/analytics/tracking/internal/client.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics::tracking::internal {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tracking");
  return l;
}

}  // namespace

base::Time ParseTimestamp(const Properties& properties) {
  auto it = properties.find("timestamp");
  if (it == properties.end()) return base::Now();
  const auto& v = it->second;
  if (v.is_string()) {
    auto t = base::ParseRFC3339(v.get<std::string>());
    if (t.ok()) return *t;
    log().Warnf("failed to parse timestamp %s: %v", v.get<std::string>(), t.error());
    return base::Now();
  }
  if (v.is_number_integer()) return base::FromUnixNano(v.get<int64_t>());
  // Present-day values near 1.8e18 lie 256 ns apart in a double, so the time is slightly rounded.
  if (v.is_number_float()) return base::FromUnixNano(static_cast<int64_t>(v.get<double>()));
  log().Warnf("ignoring unknown timestamp format %v: %v", std::string(v.type_name()), v.dump());
  return base::Now();
}

}  // namespace norvak::corehost::analytics::tracking::internal
