// Listeners and dialers of stream sockets (Unix sockets and TCP), whose connections are
// netconn::FdConns; the peer checks that stand in for a pipe's security.
//
// The HTTP layers above hand the descriptor to their own I/O library; these only connect
// and accept honouring a Context, and check peers.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "platform/netconn/socket_listener.h"

namespace norvak::platform {

// A connected stream socket as a connection of `network` to `remote`; the local end goes
// unnamed. It owns fd from then on.
std::unique_ptr<netconn::FdConn> NewConn(int fd, const std::string& network, std::string remote);

// The uid of the peer of a connected Unix socket (SO_PEERCRED).
base::Result<uid_t> PeerUID(int fd);
// A check that admits only peers whose uid is listed (empty list: our own uid and root).
netconn::PeerCheck AllowUIDs(std::vector<uid_t> uids);

// Unix socket listener at `path` with the socket file's mode set to `mode`. A stale socket
// file is replaced only when nothing listens on it. A path beginning with "@" names a socket
// of the abstract namespace: no file, so `mode` does not apply and `check` alone admits peers.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnix(std::string_view path, mode_t mode,
                                                                 netconn::PeerCheck check);
// A connection of `network` whose remote address is `path` ("@name": an abstract socket).
base::Result<std::unique_ptr<netconn::FdConn>> DialUnix(const base::Context& ctx, std::string_view path,
                                                        const std::string& network = "unix");

// TCP on "host:port" (a numeric host; port 0 picks a free port, shown by Addr()).
base::Result<std::unique_ptr<netconn::SocketListener>> ListenTCP(std::string_view host_port);
// A connection of network "tcp" whose remote address is `host_port`.
base::Result<std::unique_ptr<netconn::FdConn>> DialTCP(const base::Context& ctx, std::string_view host_port);

}  // namespace norvak::platform
