// The two access interceptors every backend route carries: callers on the host, or any caller.
#pragma once

#include <string_view>

#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers {

// The rule of ipc/access.h with the backend's host-side API pipe as the host address.
// Admits callers on the host: an unnamed local peer ("" or "@"), or a peer in the same
// folder as the backend's host-side API pipe. Refuses everything else with 403.
ipc::HandlerFunc AllowHost(ipc::HandlerFunc next);

// Whether a connection's peer address belongs to a caller on the host.
bool IsHostPeer(std::string_view peer);

// Admits every caller.
ipc::HandlerFunc AllowAny(ipc::HandlerFunc next);

}  // namespace norvak::corehost::handlers
