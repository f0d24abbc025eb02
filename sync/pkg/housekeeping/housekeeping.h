// The engine's periodic clean-up of its data directory: agent installations nobody used
// for a month, and scan caches and staging folders older than a week.
#pragma once

#include "base/time.h"

namespace norvak::sync::housekeeping {

// Reports nothing: missing folders and failures are ignored.
void Housekeep();
// The agent step alone, with the current time given (for tests).
void HousekeepAgents(base::Time now);

}  // namespace norvak::sync::housekeeping
