// CONNECT tunnels and plain HTTP requests, sent where the route says.
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::systemproxy {
namespace {

base::Error writeAll(Conn& c, std::string_view s) {
  if (s.empty()) return {};
  auto n = c.Write(s.data(), s.size());
  return n.ok() ? base::Error() : n.error();
}

bool isAuthRequired(const base::Error& err) { return err && base::As<proxyAuthRequired>(err) != nullptr; }

}  // namespace

base::Error inProgressRequest::askForCredentials(const base::Context& ctx, const std::string& proxy) {
  if (!s->r) return base::Error::New("no credentials prompt available");
  // A client that hangs up stops waiting for the prompt; the prompt stays for the others.
  auto [wctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard l(hangupM_);
    if (hungUp_) cancel();
    promptCancel_ = cancel;
  }
  base::Error err = s->r->reauthenticate(wctx, proxy);
  bool hungUp;
  {
    std::lock_guard l(hangupM_);
    promptCancel_ = nullptr;
    hungUp = hungUp_;
  }
  cancel();
  if (err && hungUp) return base::Wrap(err, "the client hung up");
  return err;
}

void inProgressRequest::HungUp() {
  base::CancelFunc cancel;
  {
    std::lock_guard l(hangupM_);
    hungUp_ = true;
    cancel = promptCancel_;
  }
  if (cancel) cancel();
}

void inProgressRequest::relay(const base::Context& ctx, Conn& dest) {
  if (relaying) relaying();
  numTransferred += ::norvak::socketforward::ProxyStream(ctx, *c, dest);
}

proxyRequest inProgressRequest::makeForwardedRequest(bool absolute) const {
  proxyRequest out;
  out.method = method;
  out.minor = protoMinor;
  out.header = header;
  if (absolute) {
    out.target = url.String();
  } else {
    out.target = url.EscapedPath().empty() ? "/" : url.EscapedPath();
    if (!url.RawQuery.empty()) out.target += "?" + url.RawQuery;
  }
  if (!bodyStreamed) {
    // A held body goes on with its length, whatever framing it came in.
    out.header.Del("Transfer-Encoding");
    out.header.Del("Trailer");
    if (!out.header.Has("Content-Length")) out.header.Set("Content-Length", std::to_string(body.size()));
    out.body = body;
  }
  std::string conn = out.header.Get("Connection");
  if (conn.empty() || conn == "keep-alive") out.header.Set("Connection", "close");
  // The client's credentials for a proxy are no origin's business, and the upstream proxy
  // gets the ones its URL carries.
  out.header.Del("Proxy-Authorization");
  out.header.Del("Proxy-Connection");
  out.header.Set("Host", hostHeader);
  return out;
}

base::Error inProgressRequest::writeOther(Conn& dest) {
  proxyRequest fwd = makeForwardedRequest(false);
  std::string s =
      base::Sprintf("%s %s HTTP/1.%d\r\nHost: %s\r\n", method.empty() ? "GET" : method, fwd.target, protoMinor,
                    hostHeader);
  for (const auto& [k, values] : fwd.header.entries()) {
    if (k == "Host" || k == "Transfer-Encoding" || k == "Trailer") continue;
    for (const auto& v : values) s += k + ": " + v + "\r\n";
  }
  s += "\r\n";
  s += fwd.body;
  if (auto err = writeAll(dest, s)) return base::Errorf("writing request for %s: %w", targetAddr(), err);
  return {};
}

std::optional<route> inProgressRequest::routeOrReply(bool tunnel) {
  auto r = s->route(from, tunnel ? "https" : "http", xHost, host, port);
  if (!r.ok()) {
    replyErr(500, base::Wrap(r.error(), base::Sprintf("routing request to %s", targetAddr())));
    return std::nullopt;
  }
  Log().Infof("%s: %s", RequestInfo(), r->Why);
  if (r->Reject) {
    replyErr(403, tunnel ? base::Errorf("rejecting %s because traffic from %s", targetAddr(), r->Why)
                         : base::Errorf("rejecting %s because %s", targetAddr(), r->Why));
    return std::nullopt;
  }
  return std::move(*r);
}

std::optional<bool> inProgressRequest::afterAuthRequired(const base::Context& ctx, const dialResult& d) {
  if (d.retry) return true;
  if (!isAuthRequired(d.err)) return std::nullopt;
  if (d.auth == AuthType::NTLM || d.auth == AuthType::NEGOTIATE) {
    replyErr(403, base::Error::New("proxy authentication error"));
    return false;
  }
  if (base::Error e = askForCredentials(ctx, base::As<proxyAuthRequired>(d.err)->proxy)) {
    replyErr(403, base::Wrap(e, "asking for reauthentication"));
    return false;
  }
  return true;
}

base::Error inProgressRequest::handleConnect(const base::Context& ctx) {
  for (;;) {
    auto r = routeOrReply(true);
    if (!r) return {};
    if (r->Origin || (r->Upstream && r->Upstream->Scheme == "socks5")) {
      auto dest = r->Origin ? dialHost(ctx, host, port) : dialHostViaSOCKS(ctx, *r->Upstream, host, port);
      if (!dest.ok()) {
        replyErr(403, base::Wrap(dest.error(), base::Sprintf("dialing %s %s", targetAddr(), r->Why)));
        return {};
      }
      replyOK();
      Log().Infof("%s: proxying to %s", RequestInfo(), targetAddr());
      relay(ctx, **dest);
      return {};
    }
    proxyRequest req;
    req.method = "CONNECT";
    req.target = targetAddr();
    req.header.Set("Host", targetAddr());
    req.header.Set("User-Agent", "Go-http-client/1.1");
    dialResult d = dialProxy(ctx, *r->Upstream, std::move(req), s->windowsAuth && s->windowsAuth());
    if (auto next = afterAuthRequired(ctx, d)) {
      if (*next) continue;
      return {};
    }
    if (d.err) {
      replyErr(500, base::Wrap(d.err, base::Sprintf("writing response to %s", targetAddr())));
      return {};
    }
    if (auto e = writeAll(*c, d.response->Serialize())) {
      clientClosed = true;
      Log().Warnf("%s: returning %s", RequestInfo(), d.response->Status());
      return {};
    }
    Log().Infof("%s: proxying to %s", RequestInfo(), targetAddr());
    relay(ctx, *d.conn);
    return {};
  }
}

base::Error inProgressRequest::writeRecorded(const recordedResponse& r) {
  std::string text = ::norvak::httpclient::StatusText(r.status);
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, text);
  for (const auto& [k, values] : r.header.entries()) {
    if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding")) continue;
    for (const auto& v : values) out += k + ": " + v + "\r\n";
  }
  out += base::Sprintf("Content-Length: %d\r\n\r\n", r.body.size()) + r.body;
  if (auto e = writeAll(*c, out)) {
    clientClosed = true;
    return base::Wrap(e, "returning response from cache");
  }
  if (auto e = c->CloseWrite()) Log().Warnf("closing connection for %s: %v", RequestInfo(), e);
  return {};
}

base::Error inProgressRequest::handleOther(const base::Context& ctx) {
  for (;;) {
    auto r = routeOrReply(false);
    if (!r) return {};
    if (r->Origin || (r->Upstream && r->Upstream->Scheme == "socks5")) {
      base::Result<std::unique_ptr<Conn>> dest = base::Error::New("unreachable");
      if (r->Origin && r->VM) {
        if (CacheHook cache = s->idleMonitorCache()) {
          recordedResponse recorded;
          if (cache(makeForwardedRequest(false), recorded)) return writeRecorded(recorded);
        }
        auto service = s->vmService(listenerAddr);
        if (!service || !s->dialVM) {
          // Only the listeners of VM services lead into the VM.
          replyErr(502, base::Errorf("no VM service behind this proxy entry for %s", targetAddr()));
          return {};
        }
        // The product's own background reads (the daily heartbeat's) are no user at work: counted,
        // they would hold an unused VM awake for a minute after each.
        const bool background = header.Get("X-Norvak-Desktop-Idle") == "background";
        if (auto activity = s->idleMonitor(); activity && service->TrafficIsUserActivity && !background) {
          if (auto e = activity->OnTimedActivity(ctx, {std::chrono::seconds(60), "dial/" + service->Vm})) {
            Log().Warnf("%s: reporting activity: %v", RequestInfo(), e);
          }
          c = ::norvak::socketforward::NewIdleConn(std::move(c), service->Vm, {activity});
        }
        dest = s->dialVM(ctx, *service);
      } else if (r->Origin) {
        dest = dialHost(ctx, host, port);
      } else {
        dest = dialHostViaSOCKS(ctx, *r->Upstream, host, port);
      }
      if (!dest.ok()) {
        replyErr(403, base::Wrap(dest.error(), base::Sprintf("connecting to %s", targetAddr())));
        return {};
      }
      if (auto e = writeOther(**dest)) {
        replyErr(500, e);
        return {};
      }
      Log().Infof("%s: proxying to %s", RequestInfo(), targetAddr());
      relay(ctx, **dest);
      return {};
    }
    proxyRequest fwd = makeForwardedRequest(true);
    if (bodyStreamed) {
      // Too long to hold for a second attempt: it goes once and the answer, whatever it is,
      // goes back to the client.
      auto dest = dialUpstream(ctx, *r->Upstream);
      if (!dest.ok()) {
        replyErr(500, base::Wrap(dest.error(), base::Sprintf("writing response to %s:%d", host, port)));
        return {};
      }
      if (r->Upstream->User && proxyAuthType(r->Upstream->Host) == AuthType::BASIC) {
        fwd.header.Set("Proxy-Authorization", "Basic " + base::Base64Encode(r->Upstream->User->username + ":" +
                                                                             r->Upstream->User->password));
      }
      std::string head = base::Sprintf("%s %s HTTP/1.%d\r\n", fwd.method, fwd.target, fwd.minor);
      for (const auto& [k, values] : fwd.header.entries()) {
        for (const auto& v : values) head += k + ": " + v + "\r\n";
      }
      if (auto e = writeAll(**dest, head + "\r\n")) {
        replyErr(500, base::Wrap(e, base::Sprintf("writing response to %s:%d", host, port)));
        return {};
      }
      relay(ctx, **dest);
      return {};
    }
    dialResult d = dialProxy(ctx, *r->Upstream, std::move(fwd), s->windowsAuth && s->windowsAuth());
    if (auto next = afterAuthRequired(ctx, d)) {
      if (*next) continue;
      return {};
    }
    if (d.err) {
      replyErr(500, base::Wrap(d.err, base::Sprintf("writing response to %s:%d", host, port)));
      return {};
    }
    // The answer streams back as it comes: its head as received, then the rest unparsed.
    if (auto e = writeAll(*c, d.response->Serialize())) {
      clientClosed = true;
      Log().Warnf("%s: writing %s response from %s: %s", RequestInfo(), d.response->Status(), targetAddr(), e);
      return base::Wrap(e, "returning HTTP response");
    }
    Log().Infof("%s: returning %s", RequestInfo(), d.response->Status());
    relay(ctx, *d.conn);
    return {};
  }
}

base::Error inProgressRequest::handleHTTPS(const base::Context& ctx) {
  proxyRequest fwd = makeForwardedRequest(true);
  auto req = httpclient::NewRequestWithContext(ctx, fwd.method, fwd.target, httpclient::StringBody(fwd.body));
  if (!req.ok()) {
    replyErr(500, base::Errorf("handleHTTPS making request: %w", req.error()));
    return {};
  }
  for (const auto& [k, values] : fwd.header.entries()) {
    if (k == "Host" || k == "Content-Length" || k == "Connection") continue;
    for (const auto& v : values) (*req)->Header.Add(k, v);
  }
  (*req)->Host = hostHeader;
  Log().Infof("%s: sending using internal HTTPS proxy", RequestInfo());
  auto res = Client().Do(*req);
  if (!res.ok()) {
    replyErr(500, base::Errorf("handleHTTPS doing request: %w", res.error()));
    return {};
  }
  auto& resp = **res;
  std::string head = base::Sprintf("%s %s\r\n", resp.Proto, resp.Status);
  for (const auto& [k, values] : resp.Header.entries()) {
    // The body goes on decoded and ends with the connection.
    if (k == "Transfer-Encoding" || k == "Connection") continue;
    for (const auto& v : values) head += k + ": " + v + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  base::Error e = writeAll(*c, head);
  char buf[32 * 1024];
  while (!e) {
    auto n = resp.Body->Read(buf, sizeof(buf));
    if (!n.ok()) break;
    e = writeAll(*c, std::string_view(buf, *n));
  }
  resp.Body->Close().IgnoreError();  // the copy's outcome is what is reported
  if (e) {
    clientClosed = true;
    Log().Warnf("%s: writing response: %s", RequestInfo(), e);
  } else {
    Log().Infof("%s:%s", RequestInfo(), resp.Status);
  }
  return {};
}

}  // namespace norvak::corehost::systemproxy
