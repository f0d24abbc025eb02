// User-given times (a duration back from now, a date, a date and time, a Unix timestamp) in the
// engine's timestamp form: decimal Unix seconds, optionally "." and a fraction of a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace norvak::engineclient::api::types::time {

// The engine timestamp form of value. A duration ("10m", "1.5h") counts back from reference and
// gives whole seconds; a date or date-time gives "seconds.nanoseconds" (nine digits); a value
// already in timestamp form comes back unchanged. Date-times without a zone are read in a
// fixed zone of zone_offset seconds east of UTC (default: this machine's zone at reference).
base::Result<std::string> GetTimestamp(std::string_view value, base::Time reference,
                                       std::optional<int> zone_offset = std::nullopt);

struct Timestamp {
  int64_t seconds = 0;
  int64_t nanos = 0;
};
// Checks that value is in timestamp form ("seconds" or "seconds.fraction") and splits it.
base::Result<Timestamp> ParseTimestamp(std::string_view value);

// The UTC offset in seconds of this machine's zone at instant t.
int LocalZoneOffset(base::Time t);

}  // namespace norvak::engineclient::api::types::time
