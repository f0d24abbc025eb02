#include "common/cmd/corehost/internal/systemproxy/server.h"

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/wire.h"
#include "common/pkg/socket/socket.h"

namespace norvak::corehost::systemproxy {
namespace {

// The proxy's own name in the VM network; a GET for it is the VM's reachability probe.
constexpr std::string_view kProxyInternalAddress = "http.proxy.norvak.internal:3128";

std::string durationText(base::Duration d) { return base::Sprintf("%v", d); }

}  // namespace

peekedConn::peekedConn(std::unique_ptr<Conn> conn, std::string peeked)
    : PassThroughConn(std::shared_ptr<Conn>(conn.release())), peeked_(std::move(peeked)) {
  inner_ = PassThroughConn::Unwrapped();
}

base::Result<size_t> peekedConn::Read(void* buf, size_t n) {
  if (at_ < peeked_.size()) {
    size_t k = std::min(n, peeked_.size() - at_);
    std::memcpy(buf, peeked_.data() + at_, k);
    at_ += k;
    return k;
  }
  return inner_->Read(buf, n);
}

// The copier may go around this wrapper only once the peeked bytes are gone.
Conn* peekedConn::Unwrapped() { return at_ < peeked_.size() ? nullptr : inner_; }

Server& DefaultServer() {
  static Server* s = [] {
    auto* server = new Server;  // used by tasks that may outlive static destruction
    server->route = [](client from, std::string_view scheme, std::string_view xHost, std::string_view host,
                       int port) { return DefaultManager()->routeRequest(from, scheme, xHost, host, port); };
    server->windowsAuth = [] { return DefaultManager()->KerberosNTLMAuthEnabled(); };
    server->applyRAMPolicy = [](std::string_view host) { return DefaultManager()->applyRAMPolicy(host); };
    return server;
  }();
  return *s;
}

void Server::Reset() {
  std::lock_guard l(numInProgressM_);
  numInProgress_ = 0;
  nextID_ = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopping_ = ctx;
  stop_ = cancel;
}

void Server::Shutdown() {
  base::CancelFunc stop;
  {
    std::lock_guard l(numInProgressM_);
    stop = std::exchange(stop_, nullptr);
  }
  if (stop) stop();
}

int64_t Server::InProgress() {
  std::lock_guard l(numInProgressM_);
  return numInProgress_;
}

std::unique_ptr<inProgressRequest> Server::newInProgressRequest(std::unique_ptr<Conn> c) {
  int64_t id = ++nextID_;
  {
    std::lock_guard l(numInProgressM_);
    ++numInProgress_;
  }
  return std::make_unique<inProgressRequest>(this, id, std::move(c));
}

std::optional<VMService> Server::vmService(const std::string& listenerAddr) {
  std::lock_guard l(vmM_);
  auto it = vmServices_.find(listenerAddr);
  if (it == vmServices_.end()) return std::nullopt;
  return it->second;
}

base::Error Server::Serve(const base::Context& ctx, netconn::Listener& l) { return serve(ctx, l, clientHost, false); }

base::Error Server::ServeRestricted(const base::Context& ctx, netconn::Listener& l) {
  return serve(ctx, l, clientContainer, true);
}

base::Error Server::ServeForVM(const base::Context& ctx, netconn::Listener& l, VMService service) {
  {
    std::lock_guard lk(vmM_);
    vmServices_[l.Addr().String()] = std::move(service);
  }
  return serve(ctx, l, clientHost, false);
}

base::Error Server::serve(const base::Context& ctx, netconn::Listener& l, client from, bool restricted) {
  base::TaskGroup tasks(ctx);
  std::string addr = l.Addr().String();
  for (;;) {
    auto c = socket::AcceptWithContext(ctx, l);
    if (!c.ok()) {
      if (ctx.Err()) {
        (void)l.Close();
        return {};
      }
      if (base::Is(c.error(), base::ErrClosed)) return c.error();
      Log().Infof("unable to accept connection on %s: %s", addr, c.error());
      continue;
    }
    std::shared_ptr<inProgressRequest> req = newInProgressRequest(std::move(*c));
    req->from = from;
    req->restricted = restricted;
    req->listenerAddr = addr;
    tasks.Go("httpproxy request", [req](const base::Context& rctx) {
      req->err = req->handle(rctx);
      if (req->err && !base::Is(req->err, base::ErrEOF)) {
        Log().Warnf("%v", base::Wrap(req->err, "handling network proxy connection"));
      }
      req->Close();
    });
  }
}

void Server::HandOver(const base::Context& ctx, client from, bool restricted, std::unique_ptr<Conn> c) {
  base::Context stopping;
  {
    std::lock_guard l(numInProgressM_);
    stopping = stopping_;
  }
  std::shared_ptr<inProgressRequest> req = newInProgressRequest(std::move(c));
  req->from = from;
  req->restricted = restricted;
  // The request ends with the dial's context or the proxy's stop, whichever comes first.
  base::ProcessTasks().Go("httpproxy in-process request", [req, ctx, stopping](const base::Context&) {
    auto [rctx, cancel] = base::WithCancel(ctx);
    auto onStop = base::AfterFunc(stopping, cancel);
    base::Error err = req->handle(rctx);
    if (err && !base::Is(err, base::ErrEOF)) Log().Infof("handling network proxy connection: %s", err);
    cancel();
    req->Close();
  });
}

inProgressRequest::inProgressRequest(Server* server, int64_t n, std::unique_ptr<Conn> conn)
    : s(server), id(n), c(std::move(conn)), created(base::Now()) {}

inProgressRequest::~inProgressRequest() {
  if (!closed_) Close();
}

std::string inProgressRequest::RequestInfo() const {
  std::string u = method.empty() ? std::string() : url.String();
  if (u.starts_with("//")) u = u.substr(2);
  return base::Sprintf("req %d HTTP %s %s", id, method, u);
}

std::string inProgressRequest::targetAddr() const { return joinHostPort(host, std::to_string(port)); }

base::Error inProgressRequest::readRequest() {
  requestHead head;
  base::Time deadline = s->limits.headTimeout.count() > 0 ? base::Now() + s->limits.headTimeout : base::Time{};
  if (auto err = readRequestHead(*c, s->limits.headLimit, deadline, &head, &buffered)) return err;
  method = head.method;
  target = head.target;
  protoMinor = head.minor;
  header = std::move(head.header);
  bool authority = method == "CONNECT" && !target.starts_with("/");
  auto u = base::ParseURL(authority ? "http://" + target : target);
  if (!u.ok()) return u.error();
  url = std::move(*u);
  if (authority) url.Scheme = "";
  hostHeader = !url.Host.empty() ? url.Host : header.Get("Host");
  xHost = header.Get("X-NorvakDesktop-Host");
  auto hp = splitHostPort(hostHeader);
  if (!hp.ok()) {
    host = hostHeader;
    port = 80;
  } else {
    auto p = socket::ParsePort(hp->second);
    if (!p) return base::Errorf("parsing port from %s: strconv.ParseInt: parsing %q: invalid syntax", hostHeader,
                                hp->second);
    host = hp->first;
    port = *p;
  }
  if (head.chunked) {
    chunked_ = true;
  } else if (head.contentLength) {
    contentLength_ = *head.contentLength;
  }
  return {};
}

base::Error inProgressRequest::readBody() {
  if (!chunked_ && contentLength_ > s->limits.bodyLimit) {
    bodyStreamed = contentLength_;
    return {};
  }
  requestHead framing;
  framing.chunked = chunked_;
  if (!chunked_) framing.contentLength = contentLength_;
  return readRequestBody(*c, framing, s->limits.bodyLimit, &buffered, &body);
}

void inProgressRequest::unbuffer() {
  if (buffered.empty()) return;
  c = std::make_unique<peekedConn>(std::move(c), std::move(buffered));
  buffered.clear();
}

void inProgressRequest::replyErr(int code, const base::Error& e) {
  std::string text = e.Message();
  Log().Infof("%s: replying %d: %s", RequestInfo(), code, text);
  std::string reason = text;
  if (std::string prefix = std::to_string(code) + " "; reason.starts_with(prefix)) reason = reason.substr(prefix.size());
  std::string out = base::Sprintf("HTTP/1.0 %03d %s\r\nConnection: close\r\n\r\n%s", code, reason, text);
  if (auto n = c->Write(out.data(), out.size()); !n.ok()) {
    clientClosed = true;
    Log().Warnf("%s: writing %d response: %s", RequestInfo(), code, n.error());
  }
}

void inProgressRequest::replyOK() {
  Log().Infof("%s: replying 200 OK", RequestInfo());
  static constexpr std::string_view kOK = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (auto n = c->Write(kOK.data(), kOK.size()); !n.ok()) {
    clientClosed = true;
    Log().Warnf("%s: writing OK response: %s", RequestInfo(), n.error());
  }
}

void inProgressRequest::Close() {
  if (closed_) return;
  closed_ = true;
  if (c) (void)c->Close();
  int64_t remaining;
  {
    std::lock_guard l(s->numInProgressM_);
    remaining = --s->numInProgress_;
  }
  std::string took = durationText(base::Now() - created);
  if (clientClosed) {
    Log().Warnf("%s: failed after %s with %d bytes transferred (%d remaining in-progress HTTP requests)",
                RequestInfo(), took, numTransferred.load(), remaining);
  } else {
    Log().Infof("%s: successful after %s with %d bytes transferred (%d remaining in-progress HTTP requests)",
                RequestInfo(), took, numTransferred.load(), remaining);
  }
}

base::Error inProgressRequest::handle(const base::Context& ctx) {
  // A blocked read or write of the client ends with the request's context. The callback may
  // still run as the request ends, so it holds the connection itself.
  std::shared_ptr<Conn> shared(std::move(c));
  c = std::make_unique<::norvak::socketforward::PassThroughConn>(shared);
  auto hangup = base::AfterFunc(ctx, [shared] { (void)shared->Close(); });
  if (auto e = readRequest()) {
    replyErr(400, base::Wrap(e, "reading request"));
    return {};
  }
  url.Host = hostHeader;
  if (method == "GET" && url.Host == kProxyInternalAddress) {
    replyOK();
    return {};
  }
  if (restricted && s->applyRAMPolicy) {
    if (auto refused = s->applyRAMPolicy(host)) {
      replyErr(403, refused);
      return {};
    }
  }
  if (method == "CONNECT") {
    unbuffer();
    return handleConnect(ctx);
  }
  if (auto e = readBody()) {
    if (base::Is(e, errBodyTooLarge)) {
      replyErr(413, e);
    } else {
      replyErr(400, base::Wrap(e, "reading body"));
    }
    return {};
  }
  unbuffer();
  if (url.Scheme == "https") return handleHTTPS(ctx);
  if (url.Scheme.empty()) url.Scheme = "http";
  return handleOther(ctx);
}

}  // namespace norvak::corehost::systemproxy
