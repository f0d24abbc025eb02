// Windows named pipes on this machine: `\\.\pipe\NAME` is the Unix socket NAME in the
// pipe folder, its security descriptor a socket mode plus a peer-credential check.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::platform {

// The stand-in for a pipe's security descriptor.
struct PipeSecurity {
  // Mode of the socket file.
  mode_t mode = 0600;
  // Peers admitted by SO_PEERCRED; empty: our own uid and root.
  std::vector<uid_t> allowed_uids;
};

struct DialPipeOptions {
  // Skip the check that the server runs as our own uid or root.
  bool skip_server_check = false;
};

// The pipe folder (NORVAK_PIPE_DIR, else $XDG_RUNTIME_DIR/norvak/pipes, else
// /tmp/norvak-<uid>/pipes), created 0700 when missing. A folder that another user owns or
// that others may enter is refused.
base::Result<std::string> PipeDir();

// The socket path of a pipe path: `\\.\pipe\NAME`, `//./pipe/NAME`, either with an
// "npipe://" prefix. Names with path separators or ".." are refused.
base::Result<std::string> PipeSocketPath(std::string_view pipe_path);

// Serves a pipe; every accepted peer passes the security's uid check (refused peers are
// closed and reported through the listener's OnRefused).
base::Result<std::unique_ptr<netconn::SocketListener>> ListenPipe(std::string_view pipe_path, const PipeSecurity& security = {});

// Connects to a pipe, honouring the context, and checks that the server is us or root. The
// connection's network is "pipe", as a pipe listener's connections are.
base::Result<std::unique_ptr<netconn::FdConn>> DialPipe(const base::Context& ctx, std::string_view pipe_path,
                                             const DialPipeOptions& options = {});

}  // namespace norvak::platform
