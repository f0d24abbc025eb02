// Daemon output into the VM's log ring: a starter asks for a stream under a name, hands the
// write end to its daemon as standard output and error, and the read end goes to the ring
// over the external logging socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace norvak::osmason::common::logging {

// The ring's external logging socket.
inline constexpr std::string_view kExternalLoggingSocket = "/var/run/osmason-external-logging.sock";

// The write end of a new stream named name (the caller owns the descriptor). Error
// "logging system not enabled" when no ring listens on socket_path.
base::Result<int> NewLogger(const std::string& name, const std::string& socket_path = std::string(kExternalLoggingSocket));
// Hands fd over to the ring under name.
base::Error SendToLogger(const std::string& name, int fd, const std::string& socket_path);
// A connected pair of stream sockets with 1 MiB buffers in each direction: first the write end.
base::Result<std::pair<int, int>> LoggingSocketpair();

}  // namespace norvak::osmason::common::logging
