// The dialer of the plug-in daemons' local endpoints: "unix://" or "unix:" and a socket path,
// or "npipe://" and a named-pipe path written with forward slashes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::cloud::daemon::socket {

// The longest Unix socket path that is dialled, in bytes.
inline constexpr size_t kMaxUnixSocketPath = 107;

struct Endpoint {
  std::string network;  // "unix" or "npipe"
  std::string target;
};

// The endpoint an address names; "unsupported Norvak endpoint address: ..." for any other form.
base::Result<Endpoint> ParseAndRegularizeNorvakEndpoint(std::string_view address);

// The path with a leading "//" dropped; an error when it is longer than kMaxUnixSocketPath.
base::Result<std::string> ShortenUnixSocketPath(std::string_view path);

// Who may answer on a daemon's endpoint. Anyone can create a socket at a fixed name first, so
// the server is checked after connecting: it must run as our own user (or root), and, when
// pid is set, be that very process.
struct PeerCheck {
  pid_t pid = 0;
};

// Connects to the endpoint of address and checks its server; the context bounds the attempt.
base::Result<std::unique_ptr<netconn::FdConn>> DialNorvak(const base::Context& ctx, std::string_view address,
                                                         const PeerCheck& check = {});

}  // namespace norvak::cloud::daemon::socket
