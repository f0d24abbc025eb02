// What every usage-event transport offers the transport selector, and the timestamp rule they
// share.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json_types.h"
#include "base/json_any.h"
#include "base/time.h"

namespace norvak::corehost::analytics::tracking::internal {

using Properties = std::map<std::string, base::json::Any>;

class trackingClient {
 public:
  virtual ~trackingClient() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Identify(const std::string& id, const Properties& traits) = 0;
  virtual base::Error SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                                const Properties& context) = 0;
};

// The event's time from its "timestamp" property: RFC 3339 text, or nanoseconds since the
// epoch as a number; the current time when missing or unreadable (with a warning).
base::Time ParseTimestamp(const Properties& properties);

}  // namespace norvak::corehost::analytics::tracking::internal
