// The settings records of the remote experiments manager. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::experiments {

// Experiments follow the analytics consent.
struct settings {
  bool AnalyticsEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (AnalyticsEnabled))

}  // namespace norvak::corehost::experiments
