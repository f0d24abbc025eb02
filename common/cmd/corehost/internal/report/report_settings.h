// The settings records of crash reports and the error reporter. Each field reads the setting whose key
// is its name, letter case aside; the framework checks this against the schema when a view or updater
// is made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::report {

// Reports follow the analytics consent.
struct bugsnagSettings {
  bool AnalyticsEnabled = false;
};
BOOST_DESCRIBE_STRUCT(bugsnagSettings, (), (AnalyticsEnabled))

}  // namespace norvak::corehost::report
