// Accepting a listener's connections one after another for a proxy or a forwarder, where every
// connection is served at once, whatever it sends (a peer may wait for the server to speak).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/netconn/conn.h"

namespace norvak::netconn {

// Hands an accepted connection on (it must not block); false to stop accepting.
using AcceptServe = std::function<bool(std::unique_ptr<Conn>)>;

// Calls serve with each connection until ctx ends (no error), accepting fails (that failure) or
// serve returns false, and returns then, with serve no longer running. A listener with a
// descriptor is watched by the event loop meanwhile, so the caller's thread is the only one
// that waits; any other is accepted from on a thread. The listener stays open.
base::Error AcceptEach(const base::Context& ctx, Listener& l, const AcceptServe& serve);

struct Accepting {
  Listener* listener;
  AcceptServe serve;
};
// The same for several listeners at once, each with its own serve, on the caller's one thread:
// the first to end (a failure, or its serve's false) ends them all.
base::Error AcceptEach(const base::Context& ctx, const std::vector<Accepting>& ls);

}  // namespace norvak::netconn
