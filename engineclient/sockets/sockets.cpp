/*
 * Chooses how an HTTP transport reaches the engine. ConfigureTransport installs a dial function by
 * protocol; for pipes that function calls DialPipe, which turns the opened pipe into a connection.
 * Pipe and socket dialers keep their own copy of the address, since they run after the call
 * returns.
 */
#include "engineclient/sockets/sockets.h"

#include "base/error.h"
#include "base/strings.h"
#include "platform/conn.h"
#include "platform/pipe.h"

namespace norvak::engineclient::sockets {

base::Result<std::unique_ptr<netconn::Conn>> DialPipe(const base::Context& ctx, std::string_view addr,
                                                         base::Duration timeout) {
  base::Context dial_ctx = ctx;
  base::CancelFunc cancel = [] {};
  if (timeout.count() > 0) std::tie(dial_ctx, cancel) = base::WithTimeout(ctx, timeout);
  auto conn = platform::DialPipe(dial_ctx, addr);
  // Called on both outcomes, so the timer does not outlive the dial; without a timeout it is the
  // empty function.
  cancel();
  if (!conn.ok()) {
    // The caller's context is asked, not dial_ctx, so an expired timeout is reported as a failed
    // open.
    if (ctx.IsDone()) return ctx.Err();
    // The pipe's own path in the text, as a pipe open reports it; the errno stays reachable.
    if (int code = base::ErrnoOf(conn.error())) return base::NewPathError("open", std::string(addr), base::Errno(code));
    return base::Wrap(conn.error(), "open " + std::string(addr));
  }
  return httpclient::NewSocketConn(std::move(*conn));
}

base::Error ConfigureTransport(httpclient::Transport& tr, std::string_view proto, std::string_view addr) {
  std::string address(addr);
  if (proto == "npipe") {
    tr.DisableCompression = true;
    tr.DialContext = [address](const base::Context& ctx, const std::string&, const std::string&) {
      return DialPipe(ctx, address);
    };
    return {};
  }
  if (proto == "unix") {
    // Refused before tr is touched.
    if (address.size() > maxUnixSocketPathSize) {
      return base::Error::New("unix socket path " + base::Quote(address) + " is too long");
    }
    tr.DisableCompression = true;
    auto dial = httpclient::NetDialer();
    tr.DialContext = [address, dial](const base::Context& ctx, const std::string&, const std::string&) {
      return dial(ctx, "unix", address);
    };
    return {};
  }
  // addr plays no part here: the dialer connects to whatever address the transport passes it.
  tr.Proxy = httpclient::ProxyFromEnvironment;
  tr.DisableCompression = false;
  tr.DialContext = httpclient::NetDialer(defaultTimeout);
  return {};
}

}  // namespace norvak::engineclient::sockets
