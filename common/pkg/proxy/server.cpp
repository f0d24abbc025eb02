#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "base/format.h"
#include "base/url.h"
#include "common/pkg/httpclient/bad_request.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/proxy_log.h"
#include "common/pkg/proxy/wire.h"
#include "platform/accept_retry.h"

namespace norvak::proxy {

namespace http = boost::beast::http;

namespace {

using wire::NetStream;
using wire::WriteAll;

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kWriteBufferBytes = 32 << 10;
constexpr size_t kFirstReadBytes = 4096;
// At most one line per this much time about the connection limit.
constexpr std::chrono::seconds kLimitLogEvery{10};

// The read side of one connection: the parser of the request being served and the bytes
// read beyond it.
struct ReadState {
  netconn::Conn* conn;
  int fd;
  boost::beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  base::Error io_err;
  // Set when the body was abandoned before its end: the connection cannot carry another request.
  std::atomic<bool> broken{false};
  bool expect_continue = false;
  // The connection belongs to a handler now; nothing here touches it again.
  bool hijacked = false;
};

class RequestBody : public httpclient::ReadCloser {
 public:
  explicit RequestBody(ReadState& st) : st_(st) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_ || st_.hijacked) return base::ErrClosed;
    if (n == 0) return size_t{0};
    auto& p = *st_.parser;
    if (st_.expect_continue) {
      st_.expect_continue = false;
      if (auto err = WriteAll(*st_.conn, "HTTP/1.1 100 Continue\r\n\r\n")) return err;
    }
    bool broken = false;
    auto got = wire::ReadBody(p, *st_.conn, st_.buffer, buf, n, broken);
    if (broken) st_.broken = true;
    return got;
  }
  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    if (!st_.hijacked && !st_.parser->is_done()) {
      // Wakes a reader on another task and keeps the rest of the body from being taken
      // for the next request.
      st_.broken = true;
      ::shutdown(st_.fd, SHUT_RD);
    }
    return {};
  }

 private:
  ReadState& st_;
  std::atomic<bool> closed_{false};
};

bool BodyAllowed(int code, const std::string& method) {
  if (method == "HEAD") return false;
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

}  // namespace

std::string StatusTextOr(int code) {
  std::string t = httpclient::StatusText(code);
  return t.empty() ? "status code " + std::to_string(code) : t;
}

struct Server::Session {
  std::mutex m;
  std::unique_ptr<netconn::Conn> conn;  // empty once handed to a handler or closed
  netconn::Conn* raw = nullptr;
  int fd = -1;
  // Waiting for a request's head, and since when (under m).
  bool idle = true;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  // Closed to make room for a new connection: it serves no further request (under m and the
  // server's lock).
  bool evicted = false;

  // Under the server's lock: ends the wait for a head of an idle connection; false when it
  // is busy.
  bool Evict() {
    std::lock_guard l(m);
    if (!idle || evicted || !conn) return false;
    evicted = true;
    // A shut read side ends the wait for good; a deadline could be set anew by the
    // connection's own task.
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RD);
    } else {
      (void)conn->SetReadDeadline(base::Now() - std::chrono::seconds(1));
    }
    return true;
  }
};

struct Server::Worker {
  base::Task task;
  std::atomic<bool> finished{false};
};

namespace {

class Writer : public ResponseWriter {
 public:
  Writer(std::mutex& m, std::unique_ptr<netconn::Conn>& owner, ReadState& st, const Request& req)
      : m_(m), owner_(owner), st_(st), req_(req) {}

  httpclient::Header& header() override { return wrote_ ? scratch_ : hdr_; }

  void WriteHeader(int code) override {
    if (wrote_ || hijacked_) return;
    wrote_ = true;
    status_ = code;
    body_allowed_ = BodyAllowed(code, req_.Method);
  }

  base::Error Write(const char* data, size_t n) override {
    if (hijacked_) return base::Error::New("http: connection has been hijacked");
    if (err_) return err_;
    if (!wrote_) WriteHeader(200);
    if (!body_allowed_ || n == 0) return {};
    pending_.append(data, n);
    written_ += static_cast<int64_t>(n);
    if (pending_.size() >= kWriteBufferBytes) return Flush();
    return {};
  }

  base::Error Flush() override {
    if (hijacked_) return base::Error::New("http: connection has been hijacked");
    if (err_) return err_;
    if (!wrote_) WriteHeader(200);
    if (!head_sent_) SendHead(/*finished=*/false);
    if (chunked_ && !pending_.empty()) {
      out_ += base::Sprintf("%x\r\n", pending_.size());
      out_ += pending_;
      out_ += "\r\n";
    } else {
      out_ += pending_;
    }
    pending_.clear();
    err_ = WriteAll(*st_.conn, out_);
    out_.clear();
    return err_;
  }

  base::Result<Hijacked> Hijack() override {
    if (hijacked_) return base::Error::New("http: connection has been hijacked");
    if (head_sent_) return base::Error::New("http: cannot hijack after the answer has begun");
    Hijacked h;
    {
      std::lock_guard l(m_);
      if (!owner_) return base::ErrClosed;
      h.conn = std::move(owner_);
    }
    h.buffered = boost::beast::buffers_to_string(st_.buffer.data());
    st_.buffer.consume(st_.buffer.size());
    st_.hijacked = true;
    hijacked_ = true;
    return h;
  }

  void Abort() override { aborted_ = true; }

  // Completes the answer; false when the connection cannot serve another request.
  bool Finish() {
    if (hijacked_ || aborted_ || err_) return false;
    if (!wrote_) WriteHeader(200);
    // A handler that ended before anything was sent: the whole body is known.
    if (!head_sent_) SendHead(/*finished=*/true);
    if (Flush()) return false;
    if (chunked_ && WriteAll(*st_.conn, "0\r\n\r\n")) return false;
    if (declared_ >= 0 && written_ != declared_ && body_allowed_) return false;
    return status_ >= 200 && !close_;
  }

 private:
  void SendHead(bool finished) {
    head_sent_ = true;
    std::string cl = hdr_.Get("Content-Length");
    if (!cl.empty() && body_allowed_) {
      declared_ = std::strtoll(cl.c_str(), nullptr, 10);
      hdr_.Del("Transfer-Encoding");
    } else if (body_allowed_ && finished) {
      hdr_.Set("Content-Length", std::to_string(pending_.size()));
      hdr_.Del("Transfer-Encoding");
    } else if (body_allowed_) {
      hdr_.Del("Content-Length");
      hdr_.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    }
    if (req_.Close || st_.broken) hdr_.Set("Connection", "close");
    close_ = hdr_.Get("Connection") == "close";
    out_ += "HTTP/1.1 " + std::to_string(status_) + " " + StatusTextOr(status_) + "\r\n";
    for (const auto& [k, vs] : hdr_.entries())
      for (const auto& v : vs) out_.append(k).append(": ").append(v).append("\r\n");
    out_ += "\r\n";
  }

  std::mutex& m_;
  std::unique_ptr<netconn::Conn>& owner_;
  ReadState& st_;
  const Request& req_;
  httpclient::Header hdr_;
  // What header() hands out once the header is written: changes no longer count.
  httpclient::Header scratch_;
  std::string out_;
  std::string pending_;
  base::Error err_;
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool wrote_ = false;
  bool head_sent_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
};

void SplitTarget(std::string_view target, Request& req) {
  std::string_view path = target;
  if (!target.empty() && target[0] != '/') {
    // Absolute form: only the path and query count.
    auto u = base::ParseURL(target);
    if (u.ok()) {
      req.Path = u->Path;
      req.RawQuery = u->RawQuery;
      return;
    }
  }
  auto q = path.find('?');
  if (q != std::string_view::npos) {
    req.RawQuery = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  auto decoded = base::PathUnescape(path);
  req.Path = decoded.ok() ? *decoded : std::string(path);
}

}  // namespace

Server::Server(Handler handler, ServerLimits limits) : handler_(std::move(handler)), limits_(limits) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Server::~Server() { Close(); }

namespace wire {
base::Error WriteAll(netconn::Conn& conn, std::string_view data) {
  if (data.empty()) return {};
  auto n = conn.Write(data.data(), data.size());
  return n.ok() ? base::Error{} : n.error();
}
}  // namespace wire

// Under m_: drops the workers that have ended (their threads have returned).
void Server::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->finished) {
      (*it)->task.Join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// The tasks serving one listener: each accepts a connection and serves it itself, and a new
// task is started only when no other waits in Accept, so a request costs no task start
// once the pool is warm.
struct Server::Pool {
  std::mutex m;
  std::condition_variable cv;
  int accepting = 0;
  bool stopped = false;
};

namespace {
constexpr int kMaxIdleTasks = 4;
}  // namespace

base::Error Server::Serve(const base::Context& ctx, netconn::Listener& listener) {
  {
    std::lock_guard l(m_);
    if (closed_) return ErrServerClosed;
    listeners_.push_back(&listener);
  }
  auto pool = std::make_shared<Pool>();
  base::Error result = AcceptLoop(ctx, listener, pool, /*primary=*/true);
  // Like the standard server, a Serve that ends closes its listener; the other tasks leave
  // Accept before the caller may destroy it.
  (void)listener.Close();
  {
    std::unique_lock l(pool->m);
    pool->stopped = true;
    pool->cv.wait(l, [&] { return pool->accepting == 0; });
  }
  std::lock_guard l(m_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), &listener), listeners_.end());
  return closed_ ? ErrServerClosed : result;
}

base::Error Server::AcceptLoop(const base::Context& ctx, netconn::Listener& listener, const std::shared_ptr<Pool>& pool,
                               bool primary) {
  platform::AcceptBackoff backoff;
  while (true) {
    {
      std::lock_guard l(pool->m);
      if (pool->stopped) return {};
      pool->accepting++;
    }
    auto c = listener.Accept(ctx);
    int waiting;
    {
      std::lock_guard l(pool->m);
      waiting = --pool->accepting;
      pool->cv.notify_all();
    }
    if (!c.ok()) {
      if (!platform::IsTransientAcceptError(c.error()) || ctx.IsDone()) return c.error();
      const auto pause = backoff.Next();
      ProxyLog().Warnf("accepting a connection on %s failed, retrying in %v: %v", listener.Addr().String(),
                       std::chrono::duration_cast<base::Duration>(pause), c.error());
      std::unique_lock l(m_);
      cv_.wait_for(l, pause, [&] { return closed_; });
      if (closed_) return base::ErrClosed;
      continue;
    }
    backoff.Reset();
    auto s = NewSession(std::move(*c));
    {
      std::unique_lock l(m_);
      MakeRoom(l);
      if (closed_) {
        (void)s->conn->Close();
        return base::ErrClosed;
      }
      sessions_.push_back(s);
      if (waiting == 0) Reap();
      // Beyond a task per connection and a few to accept, accepting waits for a task to
      // come back from its connection.
      if (waiting == 0 && workers_.size() < limits_.maxConns + kMaxIdleTasks) {
        workers_.emplace_back(std::make_shared<Worker>());
        auto w = workers_.back();
        w->task = base::Task("proxy-conn", [this, ctx, &listener, pool, w] {
          (void)AcceptLoop(ctx, listener, pool, false);
          w->finished = true;
        });
      }
    }
    ServeConn(s);
    EndSession(s);
    if (!primary) {
      std::lock_guard l(pool->m);
      if (pool->accepting >= kMaxIdleTasks) return {};
    }
  }
}

void Server::EndSession(const std::shared_ptr<Session>& s) {
  std::lock_guard l(m_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
  if (s->evicted) --evicting_;
  cv_.notify_all();
}

// Under m_, before a new connection joins: at the limit, closes the connection that has
// waited longest for a head, or waits until one ends when none waits. A connection closed
// for room counts as gone, so two accepts at the limit close two.
void Server::MakeRoom(std::unique_lock<std::mutex>& l) {
  while (sessions_.size() >= limits_.maxConns && !closed_) {
    if (sessions_.size() - evicting_ >= limits_.maxConns) {
      std::shared_ptr<Session> oldest;
      for (const auto& s : sessions_) {
        std::lock_guard sl(s->m);
        if (s->idle && !s->evicted && (!oldest || s->idle_since < oldest->idle_since)) oldest = s;
      }
      auto now = std::chrono::steady_clock::now();
      if (now - limit_logged_ >= kLimitLogEvery) {
        limit_logged_ = now;
        ProxyLog().Warnf("%d connections, the most the engine API proxy serves at once: %s", sessions_.size(),
                         oldest ? "closing the ones that wait longest for a request" : "accepting waits until one ends");
      }
      if (oldest && oldest->Evict()) ++evicting_;
    }
    cv_.wait(l);
  }
}

void Server::Close() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard l(m_);
    if (!closed_) {
      closed_ = true;
      cancel_();
      for (auto* l : listeners_) (void)l->Close();
      cv_.notify_all();
    }
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    std::lock_guard l(s->m);
    if (s->conn) (void)s->conn->Close();
  }
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard l(m_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->task.Join();
}

std::shared_ptr<Server::Session> Server::NewSession(std::unique_ptr<netconn::Conn> conn) {
  auto s = std::make_shared<Session>();
  s->conn = std::move(conn);
  s->raw = s->conn.get();
  if (auto* fc = dynamic_cast<netconn::FdConn*>(s->raw)) s->fd = fc->Fd();
  return s;
}

void Server::ServeOne(std::unique_ptr<netconn::Conn> conn) { ServeConn(NewSession(std::move(conn))); }

void Server::ServeConn(const std::shared_ptr<Session>& s) {
  ReadState st;
  st.conn = s->raw;
  st.fd = s->fd;
  bool keep = true;
  bool first = true;
  while (keep && !ctx_.IsDone()) {
    st.parser.emplace();
    st.parser->header_limit(kMaxHeaderBytes);
    st.parser->body_limit(boost::none);
    st.expect_continue = false;
    // The first head counts from the accept, later ones from their first byte: a kept-alive
    // connection may idle (the connection cap bounds those), a slow head may not. Deadlines
    // are set with the idle mark, so that a connection closed for room never gets one afresh.
    const bool timed = limits_.headTimeout.count() > 0;
    {
      std::lock_guard l(s->m);
      if (s->evicted) break;
      s->idle = true;
      s->idle_since = std::chrono::steady_clock::now();
      if (timed && first) (void)st.conn->SetReadDeadline(base::Now() + limits_.headTimeout);
    }
    NetStream stream(*st.conn, st.io_err);
    boost::system::error_code ec;
    if (!first && st.buffer.size() == 0) {
      st.buffer.commit(stream.read_some(st.buffer.prepare(kFirstReadBytes), ec));
      if (ec) break;
      std::lock_guard l(s->m);
      if (s->evicted) break;
      if (timed) (void)st.conn->SetReadDeadline(base::Now() + limits_.headTimeout);
    }
    first = false;
    try {
      http::read_header(stream, st.buffer, *st.parser, ec);
    } catch (const std::length_error&) {
      // The parser's fields hold no value over 64 KiB.
      ec = http::error::header_limit;
    }
    {
      std::lock_guard l(s->m);
      s->idle = false;
      if (s->evicted) break;
    }
    if (timed) (void)st.conn->SetReadDeadline(base::Time{});
    // A length past what a signed count holds reads as "unknown" further on.
    if (!ec && st.parser->content_length().value_or(0) > static_cast<uint64_t>(INT64_MAX))
      ec = http::error::bad_content_length;
    if (ec) {
      // A failed read (the client went or took too long) gets nothing.
      std::string_view answer = st.io_err ? std::string_view() : httpclient::BadRequestAnswer(ec);
      if (!answer.empty()) (void)WriteAll(*st.conn, answer);
      break;
    }
    auto& msg = st.parser->get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.RequestURI = std::string(msg.target());
    SplitTarget(req.RequestURI, req);
    for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    req.Host = req.Header.Get("Host");
    req.Header.Del("Host");
    if (base::ToLower(req.Header.Get("Expect")) == "100-continue") {
      req.Header.Del("Expect");
      st.expect_continue = !st.parser->is_done();
    }
    if (st.parser->chunked()) {
      req.ContentLength = -1;
    } else if (auto cl = st.parser->content_length()) {
      req.ContentLength = static_cast<int64_t>(*cl);
    }
    req.Close = !st.parser->keep_alive();
    req.Ctx = ctx_;
    req.PeerFd = s->fd;
    auto body = std::make_shared<RequestBody>(st);
    req.Body = body;
    Writer w(s->m, s->conn, st, req);
    try {
      handler_(w, req);
    } catch (const base::Panic& p) {
      base::ReportPanic("proxy-conn", p);
      w.Abort();
    }
    keep = w.Finish() && !req.Close && st.parser->is_done() && !st.broken;
    (void)body->Close();
  }
  std::lock_guard l(s->m);
  if (s->conn) {
    (void)s->conn->Close();
    s->conn.reset();
  }
}

}  // namespace norvak::proxy
