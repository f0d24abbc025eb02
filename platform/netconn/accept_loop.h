// Accepting a listener's connections from the event loop, for a proxy or a service whose caller
// has nothing else to wait for: no thread waits for the next connection.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "platform/netconn/accept_each.h"

namespace norvak::netconn {

// As AcceptEach, but returns at once: serve runs on a worker of the pool for each connection
// (the next one waits until it has returned), until ctx ends, accepting fails or serve returns
// false; finish then gets
// what AcceptEach would have returned, on a worker, once serve no longer runs. The listener
// must be a ReadyListener and stay open until finish; a listener without a descriptor to watch
// is a failure at once.
void StartAcceptEach(const base::Context& ctx, Listener& l, AcceptServe serve,
                     std::function<void(base::Error)> finish);

}  // namespace norvak::netconn
