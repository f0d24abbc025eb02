// The two access interceptors every backend route carries: callers on the host, or any caller.
#pragma once

#include <cstdint>
#include <string>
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

// The peer address the backend's bridge for the VM gives its n-th connection of a forwarded
// service: a name in the VM's folder, outside the pipe folder, so the caller stays a VM caller.
std::string VMPeerAddress(std::string_view vmDir, std::string_view service, uint64_t n);

// Whether a connection's peer is the VM's init: it came through the service that init alone
// opens from inside its forwarding session. Such a caller is still no host caller.
bool IsVMInitPeer(std::string_view peer);

}  // namespace norvak::corehost::handlers
