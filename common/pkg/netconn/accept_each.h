// Accepting a listener's connections one after another for a proxy or a forwarder, where every
// connection is served at once, whatever it sends (a peer may wait for the server to speak).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/netconn/conn.h"

namespace norvak::netconn {

// Calls serve with each connection until ctx ends (no error), accepting fails (that failure) or
// serve returns false, and returns then, with serve no longer running. A listener with a
// descriptor is watched by the event loop meanwhile, so the caller's thread is the only one
// that waits; any other is accepted from on the caller's thread. serve must not block: it
// hands the connection on. The listener stays open.
base::Error AcceptEach(const base::Context& ctx, Listener& l, const std::function<bool(std::unique_ptr<Conn>)>& serve);

}  // namespace norvak::netconn
