/*
 * Picks the route for the program's HTTP traffic: a transport tied to the engine pipe, and an
 * outbound client whose transport depends on a probe of the proxy pipe. HTTPClient probes afresh
 * on each call, so a client keeps the route chosen when it was made.
 */
#include "common/pkg/diagkit/gather/public.h"

#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/kinds.h"
#include "common/pkg/socket/socket.h"

namespace norvak::diagkit::gather {
namespace {

logger::ComponentLogger PublicLog() { return Log().WithField("component", "public"); }

}  // namespace

std::shared_ptr<httpclient::Transport> NewTransport() { return SocketTransport(PipePath("norvakDesktopEngine"), 1s); }

bool IsRunning() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::ScopedCancel release(cancel);
  auto conn = socket::DialUnixContext(ctx, PipePath("norvakHTTPProxy"));
  if (!conn.ok()) return false;
  // An open connection is the whole answer; nothing is sent over it.
  conn.value()->Close().IgnoreError();
  return true;
}

httpclient::Client HTTPClient() {
  if (IsRunning()) {
    PublicLog().Info("using HTTP proxy inside corehost");
    auto t = SocketTransport(PipePath("norvakHTTPProxy"), 10s);
    auto proxy = base::ParseURL("http:");
    // The URL names no host because the transport dials the pipe; setting it makes requests go out
    // in proxy form.
    if (proxy.ok()) t->Proxy = httpclient::ProxyURL(proxy.value());
    t->DisableKeepAlives = false;
    return httpclient::Client{t};
  }
  // The in-process system proxy is corehost's own package; until this program carries it,
  // requests go out directly.
  PublicLog().Info("corehost is not running so starting a local HTTP proxy");
  return httpclient::Client{std::make_shared<httpclient::Transport>()};
}

}  // namespace norvak::diagkit::gather
