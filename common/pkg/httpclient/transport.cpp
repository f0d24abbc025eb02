#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "base/loop.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/wire.h"
#include "platform/conn.h"

namespace norvak::httpclient {
namespace {

struct IdleConn {
  std::unique_ptr<wire::Exchange> ex;
  std::string key;
  base::Time since;
};

// Whether an idle connection was closed by the peer (or sent something unasked) meanwhile.
bool IsStale(netconn::Conn& conn) {
  pollfd p{PollFd(conn), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

std::string CanonicalAddr(const base::URL& u) {
  std::string port = u.Port();
  return u.Hostname() + ":" + (port.empty() ? DefaultPort(u.Scheme) : port);
}

// "host:port" with the host resolved to each of its numeric addresses, in the resolver's order
// of preference, each once.
base::Result<std::vector<std::string>> Resolve(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return base::Error::New("address " + host_port + ": missing port in address");
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::vector<std::string>{host_port};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    freeaddrinfo(res);
    return std::vector<std::string>{host_port};
  }
  hints.ai_flags = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Error::New("dial tcp: lookup " + host + ": no such host");
  }
  std::vector<std::string> out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    std::string one;
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof(buf));
      one = std::string(buf) + host_port.substr(colon);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof(buf));
      one = "[" + std::string(buf) + "]" + host_port.substr(colon);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), one) == out.end()) out.push_back(std::move(one));
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Error::New("dial tcp: lookup " + host + ": no such host");
  return out;
}

std::string BasicAuth(const base::Userinfo& user) {
  return "Basic " + base::Base64Encode(user.username + ":" + user.password);
}

}  // namespace

// ---- the idle pool ----

class Transport::Pool {
 public:
  ~Pool() {
    base::LoopRegistration janitor;
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      janitor = std::move(janitor_);
    }
    janitor.Reset();  // its callback takes the lock
  }

  std::unique_ptr<wire::Exchange> Get(const std::string& key, base::Duration idle_timeout) {
    std::vector<IdleConn> dropped;  // closed outside the lock
    std::unique_ptr<wire::Exchange> found;
    {
      std::lock_guard lock(m_);
      auto now = base::Now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->key != key) {
          ++it;
          continue;
        }
        bool expired = idle_timeout.count() > 0 && now - it->since >= idle_timeout;
        if (expired || IsStale(*it->ex->conn)) {
          dropped.push_back(std::move(*it));
          it = idle_.erase(it);
          continue;
        }
        // Most recently used first: it is the least likely to have been closed by the peer.
        found = std::move(it->ex);
        idle_.erase(it);
        break;
      }
    }
    return found;
  }

  void Put(std::string key, std::unique_ptr<wire::Exchange> ex, int max_total, int max_per_host,
           base::Duration idle_timeout) {
    std::vector<IdleConn> dropped;
    {
      std::lock_guard lock(m_);
      if (max_per_host <= 0) max_per_host = 2;
      int same = 0;
      for (auto& c : idle_) same += c.key == key ? 1 : 0;
      if (same >= max_per_host) return;  // `ex` closes here
      idle_.push_front(IdleConn{std::move(ex), std::move(key), base::Now()});
      while (max_total > 0 && idle_.size() > static_cast<size_t>(max_total)) {
        dropped.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
      if (idle_timeout.count() > 0) {
        timeout_ = idle_timeout;
        // A fired timer's callback has left the lock: replacing it waits for nothing here.
        if (!janitor_armed_) ArmJanitor(timeout_);
      }
    }
  }

  void CloseIdle() {
    std::list<IdleConn> dropped;
    std::lock_guard lock(m_);
    dropped.swap(idle_);
  }

  size_t Count() const {
    std::lock_guard lock(m_);
    return idle_.size();
  }

 private:
  // With m_ held.
  void ArmJanitor(base::Duration after) {
    janitor_armed_ = true;
    janitor_ = base::EventLoop::Process().After("idle conn janitor", after, [this] { Janitor(); });
  }

  // Closes connections idle for longer than the time-out, so that an unused client holds
  // no sockets open for long: a timer of the event loop, armed while connections are idle.
  void Janitor() {
    std::vector<IdleConn> dropped;  // closed outside the lock
    std::lock_guard lock(m_);
    if (stopping_) return;
    auto now = base::Now();
    base::Time next = now + timeout_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= timeout_) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        next = std::min(next, it->since + timeout_);
        ++it;
      }
    }
    if (idle_.empty()) {
      janitor_armed_ = false;
    } else {
      ArmJanitor(next - now);  // replaces this timer, from its own callback: no wait
    }
  }

  mutable std::mutex m_;
  std::list<IdleConn> idle_;
  base::Duration timeout_{};
  bool stopping_ = false;
  bool janitor_armed_ = false;
  base::LoopRegistration janitor_;
};

Transport::Transport() : pool_(std::make_shared<Pool>()) {}
Transport::~Transport() = default;

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }
size_t Transport::IdleCount() const { return pool_->Count(); }

std::shared_ptr<Transport> Transport::Clone() const {
  auto t = std::make_shared<Transport>();
  t->DialContext = DialContext;
  t->Proxy = Proxy;
  t->ProxyConnectHeader = ProxyConnectHeader;
  t->TLSClientConfig = TLSClientConfig ? TLSClientConfig->Clone() : nullptr;
  t->DisableKeepAlives = DisableKeepAlives;
  t->DisableCompression = DisableCompression;
  t->MaxIdleConns = MaxIdleConns;
  t->MaxIdleConnsPerHost = MaxIdleConnsPerHost;
  t->IdleConnTimeout = IdleConnTimeout;
  t->ResponseHeaderTimeout = ResponseHeaderTimeout;
  return t;
}

DialContextFunc NetDialer(base::Duration connect_timeout) {
  return [connect_timeout](const base::Context& ctx, const std::string& network,
                           const std::string& addr) -> base::Result<std::unique_ptr<netconn::Conn>> {
    if (network == "unix") {
      auto c = platform::DialUnix(ctx, addr);
      if (!c.ok()) return c.error();
      return NewSocketConn(std::move(*c));
    }
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return base::Error::New("dial " + network + " " + addr + ": unknown network " + network);
    }
    auto resolved = Resolve(addr);
    if (!resolved.ok()) return resolved.error();
    base::Context dial_ctx = ctx;
    base::CancelFunc cancel = [] {};
    if (connect_timeout.count() > 0) std::tie(dial_ctx, cancel) = base::WithTimeout(ctx, connect_timeout);
    // A name with several addresses is dialled at each in turn, as Go's dialer does: a server
    // that listens on IPv4 only is still reached through a name that also has an IPv6 address.
    // The first failure is the one told.
    base::Error first;
    for (const auto& a : *resolved) {
      auto c = platform::DialTCP(dial_ctx, a);
      if (c.ok()) {
        cancel();
        return NewSocketConn(std::move(*c));
      }
      if (!first) first = c.error();
      if (dial_ctx.IsDone()) break;
    }
    const bool timedOut = !ctx.IsDone() && dial_ctx.IsDone();
    cancel();
    // Our own connect limit, not the caller's context, ended the dial.
    if (timedOut) return base::Error(std::make_shared<NetError>("dial tcp " + addr + ": i/o timeout", first, true));
    return first;
  };
}

base::Result<ResponsePtr> Transport::RoundTrip(const RequestPtr& req) {
  const base::URL& u = req->URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return base::Error::New("unsupported protocol scheme \"" + u.Scheme + "\"");
  }
  if (u.Host.empty()) return base::Error::New("http: no Host in request URL");
  const base::Context& ctx = req->Ctx;
  if (auto err = ctx.Err()) return err;

  std::optional<base::URL> proxy;
  if (Proxy) {
    auto p = Proxy(*req);
    if (!p.ok()) return p.error();
    proxy = *p;
    if (proxy && proxy->Scheme != "http") {
      return base::Error::New("proxyconnect tcp: unsupported proxy scheme \"" + proxy->Scheme + "\"");
    }
  }
  const bool https = u.Scheme == "https";
  const std::string key = (proxy ? proxy->String() : std::string()) + "|" + u.Scheme + "|" + CanonicalAddr(u);
  const bool head_request = req->Method == "HEAD";

  Header extra;
  bool ask_gzip = !DisableCompression && !req->Header.Has("Accept-Encoding") && !req->Header.Has("Range") &&
                  !head_request;
  if (ask_gzip) extra.Set("Accept-Encoding", "gzip");
  const bool absolute_target = proxy && !https;
  if (absolute_target && proxy->User) extra.Set("Proxy-Authorization", BasicAuth(*proxy->User));

  auto dial = [&]() -> base::Result<std::unique_ptr<wire::Exchange>> {
    auto dialer = DialContext ? DialContext : NetDialer();
    std::string addr = proxy ? CanonicalAddr(*proxy) : CanonicalAddr(u);
    auto conn = dialer(ctx, "tcp", addr);
    if (!conn.ok()) return conn.error();
    auto ex = std::make_unique<wire::Exchange>();
    ex->conn = std::move(*conn);
    if (proxy && https) {
      // A tunnel through the proxy; TLS runs end to end inside it.
      auto connect = std::make_shared<Request>();
      connect->Method = "CONNECT";
      connect->URL.Host = CanonicalAddr(u);
      connect->URL.Opaque = connect->URL.Host;
      connect->Header = ProxyConnectHeader;
      if (proxy->User) connect->Header.Set("Proxy-Authorization", BasicAuth(*proxy->User));
      CancelGuard guard(ctx, *ex->conn);
      base::Error err = wire::WriteRequest(*ex, *connect, false, {});
      if (!err) err = wire::ReadHead(*ex, true);
      if (err) return ctx.IsDone() ? ctx.Err() : err;
      if (ex->parser.get().result_int() != 200) {
        auto status = wire::MakeResponse(*ex, true)->Status;
        auto space = status.find(' ');
        return base::Error::New(space == std::string::npos ? "unknown status code" : status.substr(space + 1));
      }
      auto raw = wire::TakeConn(*ex);
      ex = std::make_unique<wire::Exchange>();
      ex->conn = std::move(raw);
    }
    if (https) {
      TLSConfig defaults;
      const TLSConfig& cfg = TLSClientConfig ? *TLSClientConfig : defaults;
      auto tls = ClientHandshake(ctx, std::move(ex->conn), cfg, u.Hostname());
      if (!tls.ok()) return tls.error();
      ex->conn = std::move(*tls);
    }
    return ex;
  };

  // A pooled connection may have been closed by the server just as we picked it: a
  // request without a body that failed on one before any answer is sent again on a new one.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<wire::Exchange> ex;
    bool reused = false;
    if (!DisableKeepAlives && attempt == 0) ex = pool_->Get(key, IdleConnTimeout);
    if (ex) {
      // A fresh parser state over the pooled connection (its buffer was empty when pooled).
      reused = true;
      auto conn = std::move(ex->conn);
      ex = std::make_unique<wire::Exchange>();
      ex->conn = std::move(conn);
    } else {
      auto fresh = dial();
      if (!fresh.ok()) return fresh.error();
      ex = std::move(*fresh);
    }
    auto guard = std::make_unique<CancelGuard>(ctx, *ex->conn);
    base::Context head_ctx = ctx;
    base::CancelFunc head_cancel = [] {};
    std::unique_ptr<CancelGuard> head_guard;
    if (ResponseHeaderTimeout.count() > 0) {
      std::tie(head_ctx, head_cancel) = base::WithTimeout(ctx, ResponseHeaderTimeout);
      head_guard = std::make_unique<CancelGuard>(head_ctx, *ex->conn);
    }
    Request sent = *req;
    if (DisableKeepAlives) sent.Close = true;
    bool bodyFailed = false;
    base::Error err = wire::WriteRequest(*ex, sent, absolute_target, extra, &bodyFailed);
    if (err && bodyFailed) {
      // The server waits for the rest of a body that will not come: no answer is worth waiting
      // for, and the connection, mid-request, goes with the exchange.
      return err;
    } else if (err) {
      // A server that refuses a request may answer and close before reading all of it (a
      // 413, or a TLS 1.3 alert that a missing client certificate draws only after the
      // handshake): its answer says more than the broken pipe of our write.
      base::Error answer = wire::ReadHead(*ex, head_request);
      if (!answer || answer != base::ErrEOF) err = answer;
    } else {
      err = wire::ReadHead(*ex, head_request);
    }
    head_guard.reset();
    bool head_timed_out = head_ctx.IsDone() && !ctx.IsDone();
    head_cancel();
    if (err) {
      if (ctx.IsDone()) return ctx.Err();
      if (head_timed_out) {
        return base::Error(std::make_shared<NetError>("net/http: timeout awaiting response headers", err, true));
      }
      if (reused && !req->Body && ex->buffer.size() == 0) continue;
      if (err == base::ErrEOF) return base::Error::New("EOF");
      return err;
    }

    auto resp = wire::MakeResponse(*ex, head_request);
    resp->Request = req;
    if (resp->StatusCode == 101) {
      guard.reset();
      resp->upgraded_ = wire::TakeConn(*ex);
      resp->Body = StringBody("");
      return resp;
    }
    bool keep = !DisableKeepAlives && !req->Close;
    auto pool = pool_;
    int max_total = MaxIdleConns, max_host = MaxIdleConnsPerHost;
    base::Duration idle_timeout = IdleConnTimeout;
    wire::ReleaseFunc release = [pool, key, keep, max_total, max_host, idle_timeout](
                                    std::unique_ptr<wire::Exchange> done, bool reusable) {
      if (keep && reusable && done->buffer.size() == 0) {
        pool->Put(key, std::move(done), max_total, max_host, idle_timeout);
      }
    };
    if (ex->parser.is_done()) {
      // No body: the connection is free at once.
      bool reusable = ex->parser.keep_alive() && !guard->Fired();
      guard.reset();
      release(std::move(ex), reusable);
      resp->Body = StringBody("");
      return resp;
    }
    resp->Body = wire::NewExchangeBody(std::move(ex), std::move(guard), ctx, std::move(release));
    if (ask_gzip && base::EqualFold(resp->Header.Get("Content-Encoding"), "gzip")) {
      resp->Body = wire::NewGzipBody(resp->Body);
      resp->Header.Del("Content-Encoding");
      resp->Header.Del("Content-Length");
      resp->ContentLength = -1;
      resp->Uncompressed = true;
    }
    return resp;
  }
}

base::Result<ResponsePtr> RoundTripOnConn(std::unique_ptr<netconn::Conn> conn, const RequestPtr& req) {
  auto ex = std::make_unique<wire::Exchange>();
  ex->conn = std::move(conn);
  const base::Context& ctx = req->Ctx;
  auto guard = std::make_unique<CancelGuard>(ctx, *ex->conn);
  const bool head_request = req->Method == "HEAD";
  base::Error err = wire::WriteRequest(*ex, *req, false, {});
  if (!err) err = wire::ReadHead(*ex, head_request);
  if (err) return ctx.IsDone() ? ctx.Err() : err;
  return wire::AnswerOnConn(std::move(ex), std::move(guard), req);
}

std::unique_ptr<netconn::Conn> Response::Hijack() { return std::move(upgraded_); }

}  // namespace norvak::httpclient
