#include "common/cmd/corehost/internal/systemproxy/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/wire.h"
#include "common/pkg/socket/socket.h"

namespace norvak::corehost::systemproxy {
namespace {

// The proxy's own name in the VM network; a GET for it is the VM's reachability probe.
constexpr std::string_view kProxyInternalAddress = "http.proxy.norvak.internal:3128";

std::string durationText(base::Duration d) { return base::Sprintf("%v", d); }

// The descriptor under a client connection, for the loop to watch; -1 for none.
int pollableFd(Conn* c) {
  while (c != nullptr) {
    if (auto* fd = dynamic_cast<netconn::FdConn*>(c)) return fd->Fd();
    if (auto* peeked = dynamic_cast<peekedConn*>(c)) {
      c = peeked->inner();
    } else if (auto* wrapper = dynamic_cast<::norvak::netconn::PassThroughConn*>(c)) {
      c = wrapper->Unwrapped();
    } else {
      c = nullptr;
    }
  }
  return -1;
}

// One client connection as the proxy's connection server serves it: it waits on the event
// loop until its request's first bytes come, then one worker serves the request and its relay,
// and the connection ends.
class proxyConn : public netconn::ServedConn {
 public:
  // The request ends with `parent`, with `stopping` (when set) or when the server cuts it.
  proxyConn(std::shared_ptr<inProgressRequest> req, const base::Context& parent, std::optional<base::Context> stopping,
            bool inProcess, Server::Handler handler = nullptr)
      : req_(std::move(req)), stopping_(std::move(stopping)), inProcess_(inProcess), handler_(std::move(handler)) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    // The request closes its connection as it likes, while the loop still watches it: the
    // watch holds a descriptor of its own, which lives as long as the watch does.
    if (int fd = pollableFd(req_->c.get()); fd >= 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The proxy's stop ends the request, and wakes the connection still waiting for it.
    if (stopping_) onStop_ = base::AfterFuncScoped(*stopping_, [this] { Interrupt(); });
  }
  ~proxyConn() override {
    (void)onStop_.Stop();
    cancel_();
    req_->Close();
    if (fd_ >= 0) ::close(fd_);
  }

  int Fd() const override { return fd_; }

  bool Serve(netconn::ConnTurn& turn) override {
    if (!turn.Busy()) return false;
    // A request may wait long (a dial, the user's credentials, a tunnel): its worker does not
    // count against the pool's bound meanwhile.
    base::LongWork longWork;
    req_->relaying = [&turn] { turn.Unwatch(); };
    base::Error err = handler_ ? handler_(ctx_, *req_) : req_->handle(ctx_);
    req_->relaying = nullptr;
    req_->err = err;
    if (err && !base::Is(err, base::ErrEOF)) {
      if (inProcess_) {
        Log().Infof("handling network proxy connection: %s", err);
      } else {
        Log().Warnf("%v", base::Wrap(err, "handling network proxy connection"));
      }
    }
    cancel_();
    req_->Close();
    return false;
  }

  void Interrupt() override {
    cancel_();
    // A connection parked on the loop wakes to find its end.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void Cut() override { Interrupt(); }
  void HungUp() override { req_->HungUp(); }

 private:
  std::shared_ptr<inProgressRequest> req_;
  std::optional<base::Context> stopping_;
  base::AfterFuncRegistration onStop_;
  bool inProcess_;
  Server::Handler handler_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int fd_ = -1;
};

}  // namespace

peekedConn::peekedConn(std::unique_ptr<Conn> conn, std::string peeked)
    : netconn::PassThroughConn(std::shared_ptr<Conn>(conn.release())), peeked_(std::move(peeked)) {
  inner_ = netconn::PassThroughConn::Unwrapped();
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

void Server::setVMService(const std::string& addr, VMService service,
                          std::shared_ptr<::norvak::socketforward::OnUserActivity> activity, CacheHook cache) {
  std::lock_guard lk(vmM_);
  if (idleMonitor_.expired()) idleMonitor_ = activity;
  if (!idleMonitorCache_) idleMonitorCache_ = std::move(cache);
  vmServices_[addr] = std::move(service);
}

std::shared_ptr<::norvak::socketforward::OnUserActivity> Server::idleMonitor() {
  std::lock_guard lk(vmM_);
  return idleMonitor_.lock();
}

CacheHook Server::idleMonitorCache() {
  std::lock_guard lk(vmM_);
  return idleMonitorCache_;
}

base::Error Server::ServeForVM(const base::Context& ctx, netconn::Listener& l, VMService service,
                               std::shared_ptr<::norvak::socketforward::OnUserActivity> activity, CacheHook cache) {
  setVMService(l.Addr().String(), std::move(service), std::move(activity), std::move(cache));
  return serve(ctx, l, clientHost, false);
}

void Server::Start(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, Finish finish) {
  start(ctx, std::move(l), clientHost, false, std::move(finish));
}

void Server::StartRestricted(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, Finish finish) {
  start(ctx, std::move(l), clientContainer, true, std::move(finish));
}

void Server::StartForVM(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, VMService service,
                        Finish finish, std::shared_ptr<::norvak::socketforward::OnUserActivity> activity,
                        CacheHook cache) {
  setVMService(l->Addr().String(), std::move(service), std::move(activity), std::move(cache));
  start(ctx, std::move(l), clientHost, false, std::move(finish));
}

base::Error Server::serve(const base::Context& ctx, netconn::Listener& l, client from, bool restricted,
                          Handler handler) {
  base::Channel<base::Error> ended(1);
  start(
      ctx, std::shared_ptr<netconn::Listener>(&l, [](netconn::Listener*) {}), from, restricted,
      [&ended](base::Error err) { (void)ended.TrySend(std::move(err)); }, std::move(handler));
  return ended.Recv().value_or(base::Error());
}

namespace {
// One listener's serving: its connections and the watch that ends them.
struct Serving {
  Serving(netconn::ServeLimits limits, netconn::ServeEvents events)
      : conns("httpproxy", limits, std::move(events)) {}
  // The listener's failure, which may be told as the server stops: declared first, it goes last.
  base::Channel<base::Error> failed{1};
  netconn::ConnServer conns;
  base::ChannelWatch watch;
};
}  // namespace

void Server::start(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, client from, bool restricted,
                   Finish finish, Handler handler) {
  std::string addr = l->Addr().String();
  netconn::ServeLimits serveLimits;
  serveLimits.headTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.headTimeout);
  // Tunnels last as long as their peers like: no bound of the server's own.
  serveLimits.maxConns = SIZE_MAX;
  netconn::ServeEvents events;
  events.acceptRetry = [addr](std::chrono::milliseconds, const base::Error& err) {
    Log().Infof("unable to accept connection on %s: %s", addr, err);
  };
  auto st = std::make_shared<Serving>(serveLimits, std::move(events));
  st->conns.Accept(
      *l,
      [this, from, restricted, addr, handler](std::unique_ptr<Conn> c) -> std::unique_ptr<netconn::ServedConn> {
        std::shared_ptr<inProgressRequest> req = newInProgressRequest(std::move(c));
        req->from = from;
        req->restricted = restricted;
        req->listenerAddr = addr;
        return std::make_unique<proxyConn>(std::move(req), base::Context::Background(), std::nullopt, false, handler);
      },
      // Told on a worker that the server's stop does not wait for: the serving may have gone.
      [weak = std::weak_ptr<Serving>(st)](const base::Error& err) {
        if (auto alive = weak.lock()) (void)alive->failed.TrySend(err);
      });
  // The watch owns the serving until it ends; the last reference may then go on its worker.
  st->watch = base::ChannelWatch(
      "httpproxy stop", ctx, {&st->failed}, [st, l = std::move(l), ctx, finish = std::move(finish)]() {
        std::optional<base::Error> err = st->failed.TryRecv();
        if (!err && !ctx.IsDone()) return base::ChannelWatch::kWait;
        // Whatever still runs is cut at once, as the requests end with ctx.
        auto [done, cancel] = base::WithCancel(base::Context::Background());
        cancel();
        // Both end what is left as the server stops: their errors change nothing for anyone.
        st->conns.Shutdown(done).IgnoreError();
        l->Close().IgnoreError();
        finish(err ? *err : base::Error());
        return base::ChannelWatch::kEnd;
      });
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
  (void)inProcess_.Add(std::make_unique<proxyConn>(std::move(req), ctx, stopping, true));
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
  if (c) c->Close().IgnoreError();  // the request is over: nobody is left to tell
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
  c = std::make_unique<::norvak::netconn::PassThroughConn>(shared);
  // Closing only wakes the blocked call, which reports the request's end itself.
  auto hangup = base::AfterFunc(ctx, [shared] { shared->Close().IgnoreError(); });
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
