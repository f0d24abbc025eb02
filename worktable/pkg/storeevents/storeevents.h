// Every change of an environment's status: stored, then published to the streams.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/events/events.h"
#include "worktable/pkg/store/store.h"

namespace norvak::worktable::storeevents {

// A status that only carries a log line to the streams; never stored.
inline constexpr const char* kStatusLogging = "logging";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusStopping = "stopping";

class Service {
 public:
  virtual ~Service() = default;
  // Stores the status and reason and publishes the event; a reason also goes out as a log line
  // unless the status is an error.
  [[nodiscard]] virtual base::Error UpdateEnvStatus(const devenvs::ID& id, const std::string& status,
                                                    const std::string& reason) = 0;
};

std::unique_ptr<Service> NewService(events::Broker& broker, store::Store& s);

}  // namespace norvak::worktable::storeevents
