// The one place where the host listens on and dials its local endpoints: named pipes (all
// with the same security: administrators, the system account and the current user), Unix
// sockets written "unix://PATH", Hyper-V sockets by vsock port or service GUID, and TCP.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/hvsock/hvsock.h"
#include "platform/netconn/conn.h"
#include "platform/conn.h"

namespace norvak::socket {

// A listener that can wake its own waiting Accept (the in-process listeners do).
class Unblockable {
 public:
  virtual ~Unblockable() = default;
  virtual base::Result<std::unique_ptr<netconn::Conn>> Unblock() = 0;
};

// By network: "fd", "unix", "npipe", "vsock"; "unix+listen+fd" is refused; "tcp" listens
// on "host:port".
base::Result<std::unique_ptr<netconn::Listener>> Listen(std::string_view network, std::string_view address);
// A descriptor cannot become a listener on the host.
base::Result<std::unique_ptr<netconn::Listener>> ListenFD(std::string_view fd);
base::Result<std::unique_ptr<netconn::Listener>> ListenNamedPipe(std::string_view path);
// The text of the pipes' security descriptor. The current user's identifier is the Unix
// user's SID form S-1-22-1-<uid>.
std::string GetSecurityDescriptor();
// "unix://PATH": removes a stale file at PATH, creates the missing folders (0755) and
// listens there; any other address is a named pipe.
base::Result<std::unique_ptr<netconn::Listener>> ListenUnix(std::string_view address);
base::Result<std::unique_ptr<netconn::Listener>> ListenUnixContext(const base::Context& ctx, std::string_view address);
// Port number (any base, or a service GUID) on the wildcard VM id.
base::Result<std::unique_ptr<netconn::Listener>> ListenVsock(std::string_view address);
// strconv.ParseInt(s, 0, 32): a sign, then 0x/0o/0b prefixes or a leading 0 for octal.
std::optional<int32_t> ParsePort(std::string_view s);
// A GUID text, a port's service GUID text (even with fewer than eight digits), or a port.
base::Result<hvsock::GUID> parseGUID(std::string_view s);

// "unix://PATH" (longer than 6 characters) connects to the Unix socket PATH; any other
// address is a named pipe. Both honour the context; the connect error is returned unchanged.
base::Result<std::unique_ptr<netconn::FdConn>> DialUnixContext(const base::Context& ctx, std::string_view address);
// The same as a half-closable connection.
base::Result<std::unique_ptr<netconn::Conn>> DialUnixConn(const base::Context& ctx, std::string_view address);
// DialUnixConn giving up after 10 seconds.
base::Result<std::unique_ptr<netconn::Conn>> DialUnix(std::string_view address);

// One connection, or ctx's error once ctx ends (a connection accepted as ctx ends is
// closed).
base::Result<std::unique_ptr<netconn::Conn>> AcceptWithContext(const base::Context& ctx, netconn::Listener& l);
// Dials the listener's own address so that a waiting Accept returns, then closes it.
// Errors are dropped.
void UnblockAndClose(netconn::Listener& l);

}  // namespace norvak::socket
