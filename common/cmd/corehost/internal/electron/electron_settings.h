// The settings records of the desktop UI launcher. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::electron {

// The UI follows the analytics consent.
struct settings {
  bool AnalyticsEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (AnalyticsEnabled))

}  // namespace norvak::corehost::electron
