// Transports of the engine client by protocol: named pipes, Unix sockets and TCP.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::engineclient::sockets {

// Connect limit of TCP connections to an engine.
inline constexpr base::Duration defaultTimeout = std::chrono::seconds(10);
// The longest path a Unix socket address holds (sun_path).
inline constexpr size_t maxUnixSocketPathSize = 108;

// Sets the transport up for a protocol. Pipes and Unix sockets dial their path whatever the
// request names, without compression (a socket path longer than sun_path holds is refused);
// every other protocol dials TCP with the environment's proxy, compression and the connect
// limit.
base::Error ConfigureTransport(httpclient::Transport& tr, std::string_view proto, std::string_view addr);

// Dials a named pipe ("//./pipe/NAME"), giving up after `timeout` (zero: only the context).
// A missing pipe fails at once with "open <addr>: <cause>".
base::Result<std::unique_ptr<netconn::Conn>> DialPipe(const base::Context& ctx, std::string_view addr,
                                                         base::Duration timeout = {});

}  // namespace norvak::engineclient::sockets
