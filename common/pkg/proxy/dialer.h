// Dialers of engines reached through a local socket.
#pragma once

#include <memory>
#include <string>

#include "common/pkg/proxy/passthrough.h"

namespace norvak::proxy {

// Dials the Unix socket `path` (or a named pipe, "npipe://" or "\\.\pipe\..." form) for
// every request; `engine` names the engine for usage counters.
std::shared_ptr<Dialer> NewSocketDialer(std::string address, std::string engine);

}  // namespace norvak::proxy
