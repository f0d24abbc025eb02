// The guest engine proxies: every engine socket of the VM other than the daemon's own raw
// socket relays its connections to an upstream Unix socket, so that the daemon can be
// stopped and started behind sockets that stay put.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "osmason/pkg/init/pkg/lifecycle-server/closeall.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle {

// Serves `l` until ctx ends (then the context's error) or accepting fails ("starting
// proxy: ..."). Each connection is relayed to the Unix socket `upstream`, each direction
// ending on its own so that a request's end passes while the answer still flows.
base::Error RunGuestProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l, const std::string& upstream);

// Admits Unix-socket peers that are root, this process's user, or of the group that owns
// the socket file at `path` (the group its mode opens the socket to).
platform::PeerCheck UnixPeerCheck(const std::string& path);

// Admits TCP peers whose IPv4 address lies in the subnet of the listening address (the
// gateway's own network), and no others.
platform::PeerCheck SameSubnetCheck(const std::string& ip, int prefix_len);

// A listener from an inherited listening socket (a descriptor given by the start script).
base::Result<std::unique_ptr<platform::Listener>> ListenerFromFd(int fd, const std::string& path,
                                                                 platform::PeerCheck check);

}  // namespace norvak::osmason::init::lifecycle
