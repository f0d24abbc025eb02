// Who holds the other end of a TCP connection made on this machine: the kernel's table of TCP
// sockets names the socket bound to the peer's address, and this process's descriptors tell
// whether that socket is one of its own.
#pragma once

#include <string_view>

#include "base/result.h"

namespace norvak::platform {

// Whether the socket at `peer` ("127.0.0.1:port") connected to `local` belongs to this
// process. A peer that is not in the table (it has gone, or is on another machine) is not.
base::Result<bool> TCPPeerIsThisProcess(std::string_view peer, std::string_view local);

}  // namespace norvak::platform
