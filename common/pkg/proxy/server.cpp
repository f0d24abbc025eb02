#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/url.h"
#include "common/pkg/httpclient/bad_request.h"
#include "platform/netconn/head_reader.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/proxy_log.h"
#include "common/pkg/proxy/wire.h"

namespace norvak::proxy {

namespace http = boost::beast::http;

namespace {

using wire::NetStream;
using wire::WriteAll;

constexpr size_t kWriteBufferBytes = 32 << 10;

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
    if (ended_) return ErrBodyEnded();
    if (!wrote_) WriteHeader(200);
    if (!body_allowed_ || n == 0) return {};
    written_ += static_cast<int64_t>(n);
    // A large piece of a sized body, with nothing before it waiting, goes out from where it is.
    if (head_sent_ && !chunked_ && pending_.empty() && n >= kWriteBufferBytes) {
      err_ = WriteAll(*st_.conn, std::string_view(data, n));
      return err_;
    }
    pending_.append(data, n);
    if (pending_.size() >= kWriteBufferBytes) return Flush();
    return {};
  }

  base::Error Flush() override { return Send(/*end=*/false); }

  base::Error EndBody() override { return Send(/*end=*/true); }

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
    if (!ended_) {
      if (!wrote_) WriteHeader(200);
      // A handler that ended before anything was sent: the whole body is known.
      if (!head_sent_) SendHead(/*finished=*/true);
      if (Send(/*end=*/true)) return false;
    }
    if (declared_ >= 0 && written_ != declared_ && body_allowed_) return false;
    return status_ >= 200 && !close_;
  }

 private:
  static base::Error ErrBodyEnded() { return base::Error::New("http: write after the end of the body"); }

  // Writes the head when it has not gone yet and what is pending, in one write; `end` adds the
  // end of a chunked body, after which nothing more is sent.
  base::Error Send(bool end) {
    if (hijacked_) return base::Error::New("http: connection has been hijacked");
    if (err_) return err_;
    if (ended_) return end ? base::Error{} : ErrBodyEnded();
    if (!wrote_) WriteHeader(200);
    if (!head_sent_) SendHead(/*finished=*/false);
    if (chunked_ && !pending_.empty()) {
      out_ += base::Sprintf("%x\r\n", pending_.size());
      out_ += pending_;
      out_ += "\r\n";
    } else if (out_.empty()) {
      // Only body bytes: they go as they are, without a copy.
      out_.swap(pending_);
    } else {
      out_ += pending_;
    }
    pending_.clear();
    if (end) {
      ended_ = true;
      if (chunked_) out_ += "0\r\n\r\n";
    }
    err_ = WriteAll(*st_.conn, out_);
    out_.clear();
    // A client that waits for the connection's end has it with the answer's last bytes, not
    // after the handler's wrap-up.
    if (end && close_ && !err_) st_.conn->CloseWrite().IgnoreError();
    return err_;
  }

  void SendHead(bool finished) {
    head_sent_ = true;
    // An HTTP/1.0 client reads no chunks: a body of unknown length runs to the connection's end.
    const bool http10 = req_.ProtoMinor == 0;
    std::string cl = hdr_.Get("Content-Length");
    bool sized = true;
    if (!cl.empty() && body_allowed_) {
      declared_ = std::strtoll(cl.c_str(), nullptr, 10);
      hdr_.Del("Transfer-Encoding");
    } else if (body_allowed_ && finished) {
      hdr_.Set("Content-Length", std::to_string(pending_.size()));
      hdr_.Del("Transfer-Encoding");
    } else if (body_allowed_) {
      hdr_.Del("Content-Length");
      sized = false;
      if (http10) {
        hdr_.Del("Transfer-Encoding");
      } else {
        hdr_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    if (http10) {
      // Closing is what 1.0 does unasked; staying open is said, and only with a known length.
      close_ = req_.Close || st_.broken || !sized || hdr_.Get("Connection") == "close";
      hdr_.Del("Connection");
      if (!close_) hdr_.Set("Connection", "keep-alive");
    } else {
      if (req_.Close || st_.broken) hdr_.Set("Connection", "close");
      close_ = hdr_.Get("Connection") == "close";
    }
    out_ += (http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status_) + " " + StatusTextOr(status_) + "\r\n";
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
  bool ended_ = false;  // the last bytes of the answer have been sent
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

// One connection of the server. What it has read beyond the last request stays with it while
// it is parked on the loop between requests.
class Server::Conn : public netconn::ServedConn {
 public:
  Conn(Server& server, std::unique_ptr<netconn::Conn> conn) : server_(server), conn_(std::move(conn)) {
    st_.conn = conn_.get();
    if (auto* fc = dynamic_cast<netconn::FdConn*>(st_.conn)) st_.fd = fc->Fd();
    // Requests derive from a context of their connection rather than from the server's own,
    // whose lock every connection would queue on twice per request.
    auto [ctx, cancel] = base::WithCancel(server_.ctx_);
    conn_ctx_ = ctx;
    conn_done_.Reset(std::move(cancel));
  }
  ~Conn() override {
    std::lock_guard l(m_);
    if (conn_) conn_->Close().IgnoreError();
  }

  int Fd() const override { return st_.fd; }
  bool ReadMoreOfHead() override { return netconn::ReadMoreOfHead(st_.fd, st_.buffer, *st_.parser, head_); }
  void Interrupt() override {
    // A shut read side ends the wait for good; a deadline could be set anew by the
    // connection's own turn.
    if (st_.fd >= 0) {
      ::shutdown(st_.fd, SHUT_RD);
    } else {
      st_.conn->SetReadDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError();
    }
  }
  void Cut() override {
    std::lock_guard l(m_);
    if (!conn_) return;  // a handler's now
    if (st_.fd >= 0) {
      ::shutdown(st_.fd, SHUT_RDWR);
    } else {
      conn_->Close().IgnoreError();
    }
  }
  bool Serve(netconn::ConnTurn& turn) override { return ServeRequests(&turn); }
  // Ends the client context of the request being served. A hang-up is reported once: one that
  // came before a request starts ends its client context at once.
  void HungUp() override {
    base::CancelFunc cancel;
    {
      std::lock_guard l(hangup_m_);
      hung_up_ = true;
      cancel = request_cancel_;
    }
    if (cancel) cancel();
  }

  // Serves requests until the connection waits for its next one with nothing read (true, when
  // `turn` may park it) or ends (false). Without a turn it serves until the end.
  bool ServeRequests(netconn::ConnTurn* turn) {
    // Without a descriptor to watch, the next head is waited for here.
    const bool parks = turn != nullptr && st_.fd >= 0;
    const auto deadline = [conn = st_.conn](std::chrono::steady_clock::time_point t) {
      // No connection type fails it; on a closed one the read reports the end.
      conn->SetReadDeadline(t == std::chrono::steady_clock::time_point{}
                                ? base::Time{}
                                : base::Now() + std::chrono::duration_cast<base::Duration>(
                                                    t - std::chrono::steady_clock::now()))
          .IgnoreError();
    };
    for (bool served = false;; served = true) {
      if (server_.ctx_.IsDone()) return false;
      // A head begun on an earlier turn is partly in its parser already.
      if (!head_.begun) {
        st_.parser.emplace();
        st_.parser->body_limit(boost::none);
      }
      st_.expect_continue = false;
      NetStream stream(*st_.conn, st_.io_err);
      boost::system::error_code ec;
      switch (netconn::ReadRequestHead(
          {.turn = turn,
           .served = served,
           .canPark = parks,
           .headTimeout = server_.limits_.headTimeout,
           .fd = parks ? st_.fd : -1},
          stream, st_.buffer, head_, *st_.parser, deadline, ec)) {
        case netconn::HeadRead::kRead:
          break;
        case netconn::HeadRead::kPark:
          return true;
        case netconn::HeadRead::kFailed:
          // A failed read (the client went or took too long) gets nothing.
          if (std::string_view answer = st_.io_err ? std::string_view() : httpclient::BadRequestAnswer(ec);
              !answer.empty()) {
            WriteAll(*st_.conn, answer).IgnoreError();
          }
          return false;
        case netconn::HeadRead::kEnd:
          return false;
      }
      if (!ServeRequest()) return false;
      if (turn != nullptr) {
        turn->Idle();
        if (turn->Stopping()) return false;
      }
    }
  }

 private:
  // Serves the request whose head has been read; false when the connection cannot carry
  // another.
  bool ServeRequest() {
    auto& msg = st_.parser->get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.RequestURI = std::string(msg.target());
    SplitTarget(req.RequestURI, req);
    for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    req.Host = req.Header.Get("Host");
    req.Header.Del("Host");
    if (base::ToLower(req.Header.Get("Expect")) == "100-continue") {
      req.Header.Del("Expect");
      // A 1.0 client knows no interim answers.
      st_.expect_continue = !st_.parser->is_done() && msg.version() != 10;
    }
    if (st_.parser->chunked()) {
      req.ContentLength = -1;
    } else if (auto cl = st_.parser->content_length()) {
      req.ContentLength = static_cast<int64_t>(*cl);
    }
    req.Close = !st_.parser->keep_alive();
    req.ProtoMinor = msg.version() == 10 ? 0 : 1;
    req.Ctx = server_.ctx_;
    auto [client_ctx, client_cancel] = base::WithCancel(conn_ctx_);
    req.ClientCtx = client_ctx;
    {
      std::lock_guard l(hangup_m_);
      if (hung_up_) {
        client_cancel();
      } else {
        request_cancel_ = client_cancel;
      }
    }
    req.PeerFd = st_.fd;
    auto body = std::make_shared<RequestBody>(st_);
    req.Body = body;
    Writer w(m_, conn_, st_, req);
    try {
      server_.handler_(w, req);
    } catch (const base::Panic& p) {
      base::ReportPanic("proxy-conn", p);
      w.Abort();
    }
    {
      std::lock_guard l(hangup_m_);
      request_cancel_ = nullptr;
    }
    client_cancel();
    bool keep = w.Finish() && !req.Close && st_.parser->is_done() && !st_.broken;
    body->Close().IgnoreError();
    return keep && !st_.hijacked;
  }

  Server& server_;
  std::mutex m_;
  std::unique_ptr<netconn::Conn> conn_;  // empty once handed to a handler
  ReadState st_;
  netconn::PartialHead head_;
  base::Context conn_ctx_;
  base::ScopedCancel conn_done_;
  std::mutex hangup_m_;
  bool hung_up_ = false;             // under hangup_m_
  base::CancelFunc request_cancel_;  // the running request's client context, under hangup_m_
};

Server::Server(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)),
      limits_(limits),
      conns_(std::make_unique<netconn::ConnServer>(
          "proxy-conn", netconn::ServeLimits{.headTimeout = limits.headTimeout, .maxConns = limits.maxConns},
          netconn::ServeEvents{
              .acceptRetry =
                  [](std::chrono::milliseconds pause, const base::Error& err) {
                    ProxyLog().Warnf("accepting a connection on the engine API proxy failed, retrying in %v: %v",
                                     std::chrono::duration_cast<base::Duration>(pause), err);
                  },
              .atLimit =
                  [](size_t n, bool closing) {
                    ProxyLog().Warnf("%d connections, the most the engine API proxy serves at once: %s", n,
                                     closing ? "closing the ones that wait longest for a request"
                                             : "accepting waits until one ends");
                  },
          })) {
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

base::Error Server::Serve(const base::Context& ctx, netconn::Listener& listener) {
  if (conns_->Stopping()) return ErrServerClosed;
  base::Error err = conns_->Serve(ctx, listener, [this](std::unique_ptr<netconn::Conn> c) {
    return std::make_unique<Conn>(*this, std::move(c));
  });
  return conns_->Stopping() ? ErrServerClosed : err;
}

void Server::Accept(netconn::Listener& listener, std::function<void(const base::Error&)> ended) {
  conns_->Accept(listener, [this](std::unique_ptr<netconn::Conn> c) { return std::make_unique<Conn>(*this, std::move(c)); },
                 std::move(ended));
}

void Server::Close() {
  cancel_();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  conns_->Shutdown(ctx).IgnoreError();
}

void Server::ServeOne(std::unique_ptr<netconn::Conn> conn) { (void)Conn(*this, std::move(conn)).ServeRequests(nullptr); }

}  // namespace norvak::proxy
