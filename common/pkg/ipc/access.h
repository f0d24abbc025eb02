// The access rule every backend route carries: callers on the host only, or any caller.
#pragma once

#include <string>
#include <string_view>

#include "common/pkg/ipc/server.h"

namespace norvak::ipc {

// Whether a connection's peer is on the host: an unnamed local peer ("" or "@"), or a peer in
// the same folder as the server's host-side address (the pipe folder for named pipes). A
// caller in the VM, relayed by the socket forwarder ("to backend") or on a network address, is
// not.
bool IsHostPeer(std::string_view peer, std::string_view host_address);

// Admits callers on the host; refuses others with 403 "route not allowed from VM: <method>
// <request URI>" before the route runs.
HandlerFunc AllowHost(HandlerFunc next, std::string host_address);

// Admits every caller.
inline HandlerFunc AllowAny(HandlerFunc next) { return next; }

}  // namespace norvak::ipc
