// Container connections to transparent ports: TLS routed by the server name of its hello,
// anything else by the destination, each through the route's upstream or directly.
#include "base/format.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/cmd/corehost/internal/systemproxy/sni/sni.h"

namespace norvak::corehost::systemproxy {

base::Error ErrRejected::make(std::string why) { return base::Error(std::make_shared<ErrRejected>(std::move(why))); }

base::Error Server::proxyToIP(const base::Context& ctx, Conn& c, const std::string& ip, int port) {
  auto dest = dialAddress(ctx, joinHostPort(ip, std::to_string(port)));
  if (!dest.ok()) {
    Log().Infof("TCP %s: %s", joinHostPort(ip, std::to_string(port)), dest.error());
    c.Close().IgnoreError();  // the dial's error is the one reported
    return dest.error();
  }
  (void)::norvak::socketforward::ProxyStream(ctx, c, **dest);
  return {};
}

base::Result<std::unique_ptr<Conn>> Server::openTunnelThroughProxy(const base::Context& ctx, std::string_view scheme,
                                                                   const std::string& ip, int port,
                                                                   const std::string& host, const std::string& desc) {
  for (;;) {
    auto r = route(clientContainer, scheme, "", host, port);
    if (!r.ok()) {
      Log().Errorf("%s: routing request: %s", desc, r.error());
      return r.error();
    }
    Log().Infof("%s %s", desc, r->Why);
    if (r->Reject) return ErrRejected::make(r->Why);
    if (r->Origin) return dialAddress(ctx, joinHostPort(ip, std::to_string(port)));
    if (r->Upstream->Scheme == "socks5") return dialHostViaSOCKS(ctx, *r->Upstream, host, port);
    proxyRequest req;
    req.method = "CONNECT";
    req.target = joinHostPort(host, std::to_string(port));
    req.header.Set("Host", req.target);
    dialResult d = dialProxy(ctx, *r->Upstream, std::move(req), windowsAuth && windowsAuth());
    if (d.retry) continue;
    if (d.err && base::As<proxyAuthRequired>(d.err)) {
      if (d.auth == AuthType::NTLM || d.auth == AuthType::NEGOTIATE) return base::Error::New("proxy authentication error");
      base::Error e = this->r ? this->r->reauthenticate(ctx, base::As<proxyAuthRequired>(d.err)->proxy)
                              : base::Error::New("no credentials prompt available");
      if (e) return base::Wrap(e, "asking for reauthentication");
      continue;
    }
    if (d.err) {
      Log().Errorf("%s: proxy: %s", desc, d.err);
      return d.err;
    }
    if (d.response->status != 200) {
      Log().Errorf("%s: proxy: %s", desc, d.response->Status());
      d.conn->Close().IgnoreError();  // the proxy's refusal is the one reported
      return base::Error::New("proxy returned " + d.response->Status());
    }
    return std::move(d.conn);
  }
}

base::Error Server::tunnelTransparentHTTPS(const base::Context& ctx, std::unique_ptr<Conn> c, const std::string& ip,
                                           int port) {
  // Everything read while looking for the hello goes to the destination first.
  std::string recorded;
  // A connection that refuses a deadline is gone already: its read fails at once.
  if (limits.headTimeout.count() > 0) c->SetReadDeadline(base::Now() + limits.headTimeout).IgnoreError();
  auto hello = sni::ReadClientHello([&](char* buf, size_t n) -> base::Result<size_t> {
    auto k = c->Read(buf, n);
    if (k.ok()) recorded.append(buf, *k);
    return k;
  });
  c->SetReadDeadline(base::Time{}).IgnoreError();  // as above
  peekedConn pc(std::move(c), std::move(recorded));
  std::string target = joinHostPort(ip, std::to_string(port));
  if (!hello.ok()) {
    Log().Infof("TCP %s: not TLS (%s): connecting directly", target, hello.error());
    return proxyToIP(ctx, pc, ip, port);
  }
  std::string name = hello->ServerName.empty() ? ip : hello->ServerName;
  std::string part = hello->ServerName.empty() ? "IP " + ip : "ServerName " + hello->ServerName;
  auto tunnel = openTunnelThroughProxy(ctx, "https", ip, port, name, base::Sprintf("TCP %s TLS %s", target, part));
  if (!tunnel.ok()) {
    pc.Close().IgnoreError();  // the tunnel's error is the one reported
    return tunnel.error();
  }
  (void)::norvak::socketforward::ProxyStream(ctx, pc, **tunnel);
  return {};
}

}  // namespace norvak::corehost::systemproxy
