// The backend client's configuration over corehost's backend pipe.
#pragma once

#include <memory>
#include <string>

#include "worktable/client/norvakbackend/configuration.h"

namespace norvak::worktable::client::backend {

// The backend's own pipe, used when no path is given.
inline constexpr const char* kDefaultPipe = "\\\\.\\pipe\\norvakBackendApiServer";

// Requests to http://localhost over the pipe at pipePath (the backend's pipe when empty), no
// overall time-out; null only when the transport cannot be made.
std::shared_ptr<norvakbackend::Configuration> GetConfiguration(const std::string& pipePath);

}  // namespace norvak::worktable::client::backend
