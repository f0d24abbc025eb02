// The settings records of the analytics send gate. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include "base/describe.h"

namespace norvak::corehost::analytics::tracking::optout {

// Events are sent only with consent and, where sign-in is required, when signed in.
struct settings {
  bool Logged = false;
  bool MustLogIn = false;
  bool AnalyticsEnabled = false;
};
BOOST_DESCRIBE_STRUCT(settings, (), (Logged, MustLogIn, AnalyticsEnabled))

}  // namespace norvak::corehost::analytics::tracking::optout
