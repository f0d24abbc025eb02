/*
 * Turns an endpoint address into a checked connection. DialNorvak parses the address, dials a pipe
 * or a Unix socket by the network it finds, and then runs checkServer on the open descriptor. A
 * connection reaches the caller only after that check has passed. Failures at any stage come back
 * as errors.
 */
#include "cloud/pkg/daemon/socket/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "platform/pipe.h"

namespace norvak::cloud::daemon::socket {
namespace {

base::Error checkServer(int fd, const PeerCheck& check) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("reading the daemon's credentials: %w", base::Errno(errno));
  }
  if (cred.uid != ::geteuid() && cred.uid != 0) {
    return base::Errorf("the daemon's endpoint is served by user %d, not by us", static_cast<int>(cred.uid));
  }
  // A pid of 0, the default, leaves only the user check.
  if (check.pid > 0 && cred.pid != check.pid) {
    return base::Errorf("the daemon's endpoint is served by process %d, not by the daemon we started (%d)",
                        static_cast<int>(cred.pid), static_cast<int>(check.pid));
  }
  return {};
}

}  // namespace

base::Result<Endpoint> ParseAndRegularizeNorvakEndpoint(std::string_view address) {
  if (address.starts_with("unix://")) return Endpoint{"unix", std::string(address.substr(7))};
  if (address.starts_with("unix:")) return Endpoint{"unix", std::string(address.substr(5))};
  if (address.starts_with("npipe://")) {
    std::string target(address.substr(8));
    std::replace(target.begin(), target.end(), '/', '\\');
    return Endpoint{"npipe", std::move(target)};
  }
  return base::Errorf("unsupported Norvak endpoint address: %s", address);
}

base::Result<std::string> ShortenUnixSocketPath(std::string_view path) {
  // Both slashes go, so "//run/d.sock" becomes the relative "run/d.sock". The limit below applies
  // to what remains.
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') path.remove_prefix(2);
  if (path.size() > kMaxUnixSocketPath) {
    return base::Errorf("socket path %s is longer than %d characters. Try a shorter engine name.", path,
                        static_cast<int>(kMaxUnixSocketPath));
  }
  return std::string(path);
}

base::Result<std::unique_ptr<netconn::FdConn>> DialNorvak(const base::Context& ctx, std::string_view address,
                                                         const PeerCheck& check) {
  auto endpoint = ParseAndRegularizeNorvakEndpoint(address);
  if (!endpoint.ok()) return endpoint.error();
  // A starting value only; both branches below replace it.
  base::Result<std::unique_ptr<netconn::FdConn>> conn = base::Error::New("no connection");
  if (endpoint->network == "npipe") {
    conn = platform::DialPipe(ctx, endpoint->target);
  } else {
    auto path = ShortenUnixSocketPath(endpoint->target);
    if (!path.ok()) return path.error();
    // An empty path would name no socket at all.
    if (path->empty()) return base::Errorf("dial unix %s: no socket path", *path);
    conn = platform::DialUnix(ctx, *path);
  }
  if (!conn.ok()) return conn.error();
  // Returning here destroys conn, which owns the connection, so a refused server's connection is
  // not handed on.
  if (auto err = checkServer((*conn)->Fd(), check)) return err;
  return conn;
}

}  // namespace norvak::cloud::daemon::socket
