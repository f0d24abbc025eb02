// The settings records of the telemetry collector manager. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::otelmgr {

// The collector runs only with analytics consent.
struct otelmanagerSettings {
  bool AnalyticsEnabled = false;
};
BOOST_DESCRIBE_STRUCT(otelmanagerSettings, (), (AnalyticsEnabled))

}  // namespace norvak::corehost::otelmgr
