/*
 * Writes HTTP/1.1 requests to a connection and turns the bytes that come back into responses and
 * readable bodies. An Exchange carries the connection, read buffer, parser and I/O error along the
 * path: WriteRequest, then ReadHead or ReadHeadNow, then MakeResponse, then ReadBody. Reading a
 * head can leave later bytes in the buffer, so ReadBody and TakeConn use those before the
 * connection is read again. A body object owns the exchange once the head is read and passes it to
 * a release callback at the end. BadRequestAnswer stands apart and picks the fixed answer to a
 * request that failed to parse.
 */
#include "common/pkg/httpclient/wire.h"

#include <zlib.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "common/pkg/httpclient/bad_request.h"
#include "common/pkg/httpclient/beast_stream.h"

namespace norvak::httpclient::wire {
namespace {

base::Error ErrorOf(Exchange& ex, const boost::system::error_code& ec) {
  // The connection's own error goes first, since it tells more than the parser's code. A clean end
  // becomes ErrEOF and an end inside a message ErrUnexpectedEOF; callers compare against these
  // values, so they must stay distinct.
  if (ex.io_err) return ex.io_err;
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) return base::ErrEOF;
  if (ec == http::error::partial_message) return base::ErrUnexpectedEOF;
  return base::Error::New("malformed HTTP response: " + ec.message());
}

// Methods for which WriteRequest announces an empty body with "Content-Length: 0" instead of
// leaving the length out.
bool HasBodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Copies a request body onto the connection, chunked when its length is unknown.
base::Error WriteBody(netconn::Conn& conn, ReadCloser& body, bool chunked, bool* bodyFailed) {
  char buf[32 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n.ok()) {
      if (n.error() != base::ErrEOF) {
        // Set only when the source of the body fails, not when the connection does.
        // Transport::RoundTrip returns at once in the first case, but after a failed write it
        // still looks for an early answer from the server.
        if (bodyFailed) *bodyFailed = true;
        return n.error();
      }
      break;
    }
    if (chunked) {
      char size[32];
      // The chunk size goes out in hexadecimal: a full buffer of 32768 bytes is announced as
      // "8000\r\n".
      int len = snprintf(size, sizeof(size), "%zx\r\n", *n);
      if (auto put = conn.Write(size, static_cast<size_t>(len)); !put.ok()) return put.error();
    }
    if (auto put = conn.Write(buf, *n); !put.ok()) return put.error();
    if (chunked) {
      if (auto put = conn.Write("\r\n", 2); !put.ok()) return put.error();
    }
  }
  if (chunked) {
    // The zero-sized chunk marks the end of the body. It is skipped when the body's read fails, so
    // the server cannot take a cut body for a complete one.
    if (auto put = conn.Write("0\r\n\r\n", 5); !put.ok()) return put.error();
  }
  return {};
}

void AppendHeader(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  // A line break in a value would start a header of the caller's choosing.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

// The body of one answer, owning the exchange until the end or a failure, when Finish hands it to
// the release callback. The mutex guards the state flags and the hand-over, not the read itself,
// so Close may come from another thread during a blocking read.
class ExchangeBody : public ReadCloser {
 public:
  ExchangeBody(std::unique_ptr<Exchange> ex, std::unique_ptr<CancelGuard> guard, base::Context ctx,
               ReleaseFunc release)
      : ex_(std::move(ex)), guard_(std::move(guard)), ctx_(std::move(ctx)), release_(std::move(release)) {}
  ~ExchangeBody() override { Close().IgnoreError(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return Read(buf, n, true); }

  // What has arrived, without waiting: ErrNotReady until the descriptor is readable again.
  base::Result<size_t> ReadNow(char* buf, size_t n) { return Read(buf, n, false); }

  // The descriptor to watch for ReadNow; -1 once the body has ended or was closed.
  int Fd() {
    std::lock_guard lock(m_);
    return closed_ || done_ || !ex_ ? -1 : PollFd(*ex_->conn);
  }

 private:
  base::Result<size_t> Read(char* buf, size_t n, bool wait) {
    {
      // Held for the check only: keeping it through ReadBody would make Close wait for the very
      // read it is meant to wake.
      std::lock_guard lock(m_);
      if (closed_) return base::ErrClosed;
      if (done_) return base::ErrEOF;
    }
    if (n == 0) return size_t{0};
    auto got = ReadBody(*ex_, buf, n, wait);
    if (got.ok()) return got;
    // Not an end of the body: the exchange stays in place, and the caller can try again later or
    // fall back to a waiting read.
    if (!wait && (got.error() == netconn::ErrNotReady || got.error() == netconn::ErrUnsupported)) return got;
    // A body that ends with its connection also ends when a cancellation cuts it: that end
    // is the cancellation's, not the body's.
    if (got.error() == base::ErrEOF && !ctx_.IsDone()) {
      Finish(true);
      return base::ErrEOF;
    }
    // A cancelled context explains the failure better than the I/O error it caused, so its error
    // wins.
    base::Error err = ctx_.IsDone() ? ctx_.Err() : got.error();
    Finish(false);
    return err;
  }

 public:
  base::Error Close() override {
    std::lock_guard lock(m_);
    if (closed_) return {};
    closed_ = true;
    // After done_ the exchange has been handed on and its connection may already sit in the idle
    // pool, so Close must not touch it.
    if (!done_ && ex_) ex_->conn->Close().IgnoreError();  // wakes a read blocked in another thread
    return {};
  }

 private:
  // Ends the body once, after a clean end or an error. The exchange moves out under the lock, but
  // the callback runs outside it, because it may take other locks such as the pool's.
  void Finish(bool at_end) {
    std::unique_ptr<Exchange> ex;
    bool reusable = false;
    {
      std::lock_guard lock(m_);
      done_ = true;
      // The guard was built on this connection, so it goes before the exchange leaves; a later
      // cancellation of this request must not reach a connection that serves another.
      guard_.reset();
      // Reuse needs a body read to its end, no Close meanwhile, a peer that keeps the connection
      // open and a context that is still live.
      reusable = at_end && !closed_ && ex_->parser.keep_alive() && !fired_once();
      ex = std::move(ex_);
    }
    // AnswerOnConn passes no callback; the exchange is then destroyed here, together with its
    // connection.
    if (release_) release_(std::move(ex), reusable);
  }
  // Asks the context and not the guard, which Finish has already reset by then.
  bool fired_once() const { return ctx_.IsDone(); }

  std::mutex m_;
  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<CancelGuard> guard_;
  base::Context ctx_;
  ReleaseFunc release_;
  bool closed_ = false;
  bool done_ = false;
};

class GzipBody : public ReadCloser {
 public:
  // Adding 16 to MAX_WBITS (15) gives 31, which tells zlib to expect a gzip header and trailer
  // with the largest window.
  explicit GzipBody(Body inner) : inner_(std::move(inner)) { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~GzipBody() override { inflateEnd(&z_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (ended_) return base::ErrEOF;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in uInt, so a larger size_t is capped at 1 GiB before the cast; the caller just
    // gets a shorter read.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
    for (;;) {
      // Input left from an earlier call is used up first; in_ is refilled only when empty, as
      // next_in points into it.
      if (z_.avail_in == 0) {
        auto got = inner_->Read(in_, sizeof(in_));
        if (!got.ok()) {
          // The compressed stream has not reached its own end marker here, so the end of the inner
          // body means a truncated answer.
          if (got.error() == base::ErrEOF) return base::ErrUnexpectedEOF;
          return got.error();
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(*got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
      if (rc == Z_STREAM_END) {
        // Output that came with the end is returned first, and the next call reports ErrEOF.
        ended_ = true;
        return produced > 0 ? base::Result<size_t>(produced) : base::Result<size_t>(base::ErrEOF);
      }
      // Z_BUF_ERROR only says that no progress was possible with the input at hand; the loop then
      // fetches more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Error::New("gzip: invalid header");
      if (produced > 0) return produced;
    }
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  Body inner_;
  z_stream z_{};
  char in_[16 * 1024];
  bool ended_ = false;
};

// A connection that serves bytes already read from it before reading more.
class BufferedConn : public netconn::Conn, public netconn::PollableConn {
 public:
  BufferedConn(std::unique_ptr<netconn::Conn> inner, std::string pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (auto got = TakePending(buf, n)) return *got;
    return inner_->Read(buf, n);
  }
  base::Result<size_t> ReadNow(void* buf, size_t n) override {
    if (auto got = TakePending(buf, n)) return *got;
    return httpclient::ReadNow(*inner_, buf, n);
  }
  // Only the inner descriptor is watched, and it does not become readable for pending bytes. Call
  // ReadNow until it reports ErrNotReady before polling.
  int PollFd() const override { return httpclient::PollFd(*inner_); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return inner_->Write(buf, n); }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  netconn::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // The bytes held here are there at once: a deadline only bounds the waits of the inner conn.
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }

 private:
  // Hands out pending bytes, or nullopt once they are used up, which sends the caller to the inner
  // connection. With 10 pending bytes and n = 4 the reads give 4, 4 and 2; a short read is never
  // topped up from the connection, as that could block.
  std::optional<size_t> TakePending(void* buf, size_t n) {
    std::lock_guard lock(m_);
    if (off_ >= pending_.size()) return std::nullopt;
    size_t k = std::min(n, pending_.size() - off_);
    memcpy(buf, pending_.data() + off_, k);
    off_ += k;
    return k;
  }

  std::unique_ptr<netconn::Conn> inner_;
  std::mutex m_;
  std::string pending_;
  size_t off_ = 0;
};

}  // namespace

base::Error WriteRequest(Exchange& ex, const Request& req, bool absolute_target, const Header& extra,
                         bool* bodyFailed) {
  std::string target;
  if (absolute_target) {
    // A plain request through a proxy names the full URL, so that the proxy knows where to send
    // it.
    target = req.URL.Scheme + "://" + req.URL.Host + req.URL.RequestURI();
  } else {
    target = req.URL.RequestURI();
    if (target.empty()) target = "/";
  }
  std::string head = req.Method + " " + target + " HTTP/1.1\r\n";
  AppendHeader(head, "Host", req.Host.empty() ? req.URL.Host : req.Host);
  if (!req.Header.Has("User-Agent")) AppendHeader(head, "User-Agent", "Norvak-http-client/1.1");
  for (const auto* h : {&req.Header, &extra}) {
    for (const auto& [key, values] : h->entries()) {
      // These three are worked out here from the request's own fields; copying them as well could
      // send them twice or with conflicting values.
      if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
      for (const auto& v : values) AppendHeader(head, key, v);
    }
  }
  // A body with ContentLength 0 counts as one of unknown length and goes out chunked. Without a
  // body, the length sent is 0 whatever ContentLength says.
  bool chunked = req.Body && req.ContentLength <= 0;
  if (chunked) {
    AppendHeader(head, "Transfer-Encoding", "chunked");
  } else if (req.Body || req.ContentLength > 0 || HasBodyMethod(req.Method)) {
    AppendHeader(head, "Content-Length", std::to_string(req.Body ? req.ContentLength : 0));
  }
  if (req.Close) AppendHeader(head, "Connection", "close");
  head.append("\r\n");
  if (auto put = ex.conn->Write(head.data(), head.size()); !put.ok()) return put.error();
  if (!req.Body) return {};
  auto err = WriteBody(*ex.conn, *req.Body, chunked, bodyFailed);
  req.Body->Close().IgnoreError();
  return err;
}

namespace {

// Once, before the first byte: a head read without waiting comes back here with part of it
// already in the parser, which then must not be told again that no body follows.
void PrepareHead(Exchange& ex, bool head_request) {
  if (ex.parser.got_some()) return;
  ex.parser.header_limit(1 << 20);
  // Lifts Beast's default limit on body size, so that long downloads are not refused; the head
  // stays limited to 1 MiB.
  ex.parser.body_limit(boost::none);
  // An answer to HEAD may carry a Content-Length with no body behind it; without this the parser
  // would wait for those bytes.
  if (head_request) ex.parser.skip(true);
}

base::Error HeadError(Exchange& ex, const boost::system::error_code& ec) {
  // Bytes that cannot begin an answer (a TLS alert from a server that expects TLS) say more
  // than the end of the stream that followed them.
  std::string_view got(static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size());
  // Compares only as many bytes as have come: "HTT" still fits and counts as a cut head, while
  // "220 x" does not fit "HTTP/" and is quoted up to its first line break.
  if (!got.empty() && !base::HasPrefix(got, std::string_view("HTTP/").substr(0, std::min<size_t>(5, got.size())))) {
    return base::Error::New("malformed HTTP response " + base::Quote(got.substr(0, got.find('\n'))));
  }
  return ErrorOf(ex, ec);
}

}  // namespace

base::Error ReadHead(Exchange& ex, bool head_request) {
  PrepareHead(ex, head_request);
  ConnSyncStream stream(*ex.conn, ex.io_err);
  boost::system::error_code ec;
  http::read_header(stream, ex.buffer, ex.parser, ec);
  if (!ec) return {};
  return HeadError(ex, ec);
}

// The counterpart of ReadHead that does not wait. On ErrNotReady the partial head stays in the
// exchange, so the caller repeats the call with the same exchange once the descriptor is readable.
base::Error ReadHeadNow(Exchange& ex, bool head_request) {
  PrepareHead(ex, head_request);
  // The parser takes the head once all of it is in the buffer.
  constexpr size_t kHeadRead = 4096;
  for (;;) {
    if (ex.buffer.size() > 0) {
      boost::system::error_code ec;
      size_t used = ex.parser.put(ex.buffer.data(), ec);
      ex.buffer.consume(used);
      if (ex.parser.is_header_done()) return {};
      if (ec && ec != http::error::need_more) return HeadError(ex, ec);
      // The parser moved on without finishing the head, so the rest of the buffer is tried before
      // more is read.
      if (!ec && used > 0) continue;
    }
    auto space = ex.buffer.prepare(kHeadRead);
    auto r = ReadNow(*ex.conn, space.data(), space.size());
    if (!r.ok()) {
      if (r.error() != base::ErrEOF) return r.error();
      // The same end as a waiting read of the head reports.
      const bool partial = ex.buffer.size() > 0 || ex.parser.got_some();
      return HeadError(ex, partial ? http::make_error_code(http::error::partial_message)
                                   : http::make_error_code(http::error::end_of_stream));
    }
    ex.buffer.commit(*r);
  }
}

ResponsePtr AnswerOnConn(std::unique_ptr<Exchange> ex, std::unique_ptr<CancelGuard> guard, const RequestPtr& req) {
  const bool head_request = req->Method == "HEAD";
  auto resp = MakeResponse(*ex, head_request);
  resp->Request = req;
  // Without a body there is nothing to hold the exchange: it ends with this call, except that a
  // 101 first moves the connection into the response.
  if (resp->StatusCode == 101 || ex->parser.is_done()) {
    guard.reset();
    if (resp->StatusCode == 101) resp->upgraded_ = TakeConn(*ex);
    resp->Body = StringBody("");
    return resp;
  }
  resp->Body = NewExchangeBody(std::move(ex), std::move(guard), req->Ctx, nullptr);
  return resp;
}

ResponsePtr MakeResponse(Exchange& ex, bool head_request) {
  auto resp = std::make_shared<Response>();
  const auto& msg = ex.parser.get();
  resp->StatusCode = static_cast<int>(msg.result_int());
  std::string reason(msg.reason());
  // The reason phrase may be empty on the wire; the standard text then keeps Status in the form
  // "404 Not Found".
  if (reason.empty()) reason = StatusText(resp->StatusCode);
  resp->Status = std::to_string(resp->StatusCode) + " " + reason;
  resp->Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) resp->Header.Add(std::string(field.name_string()), std::string(field.value()));
  if (auto len = ex.parser.content_length()) {
    resp->ContentLength = static_cast<int64_t>(*len);
  } else if (head_request && resp->Header.Has("Content-Length")) {
    resp->ContentLength = std::strtoll(resp->Header.Get("Content-Length").c_str(), nullptr, 10);
  } else if (ex.parser.is_done()) {
    // Complete after the head and without a stated length, as with a 204, means an empty body.
    resp->ContentLength = 0;
  }
  return resp;
}

namespace {

// A body with a length, or one that ends with its connection: the bytes the head's read left
// in the buffer first, then reads from the connection into the caller's buffer.
base::Result<size_t> ReadPlainBody(Exchange& ex, char* buf, size_t n, bool wait) {
  // The length is taken from the parser once, at the first read; from then on ex.remaining keeps
  // count, because these bytes bypass the parser.
  if (!ex.plain_body) {
    ex.plain_body = true;
    if (auto length = ex.parser.content_length()) ex.remaining = *length;
  }
  // Must come before any read: on a connection kept open, the peer sends nothing more and a read
  // would block.
  if (ex.remaining && *ex.remaining == 0) return base::ErrEOF;
  // Never asks for more than the body still holds. With 10 bytes left, 3 of them buffered, and n =
  // 4096, this call returns 3 and the next asks the connection for at most 7.
  size_t want = ex.remaining ? static_cast<size_t>(std::min<uint64_t>(n, *ex.remaining)) : n;
  size_t got = 0;
  if (ex.buffer.size() > 0) {
    got = std::min(want, ex.buffer.size());
    std::memcpy(buf, ex.buffer.data().data(), got);
    ex.buffer.consume(got);
  } else {
    auto r = wait ? ex.conn->Read(buf, want) : ReadNow(*ex.conn, buf, want);
    if (!r.ok()) {
      // With a known length, an early end means lost data; without one, the end of the connection
      // is the regular end of the body.
      if (r.error() == base::ErrEOF && ex.remaining) return base::ErrUnexpectedEOF;
      return r.error();
    }
    got = *r;
  }
  if (ex.remaining) *ex.remaining -= got;
  return got;
}

// A chunked body from what has arrived: the parser takes the buffer's bytes one element (a
// chunk's head, its data) at a time, and the connection is read only when it needs more.
base::Result<size_t> ReadChunkedNow(Exchange& ex, char* buf, size_t n) {
  constexpr size_t kChunkedRead = 64 * 1024;
  while (!ex.parser.is_done()) {
    if (ex.buffer.size() > 0) {
      ex.parser.get().body().data = buf;
      ex.parser.get().body().size = n;
      boost::system::error_code ec;
      size_t used = ex.parser.put(ex.buffer.data(), ec);
      ex.buffer.consume(used);
      // The parser lowers body().size by what it wrote: n = 4096 with 4000 left means 96 bytes
      // arrived.
      size_t got = n - ex.parser.get().body().size;
      if (got > 0) return got;
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) return ErrorOf(ex, ec);
      if (!ec && used > 0) continue;
    }
    auto space = ex.buffer.prepare(kChunkedRead);
    auto r = ReadNow(*ex.conn, space.data(), space.size());
    if (!r.ok()) {
      if (r.error() != base::ErrEOF) return r.error();
      boost::system::error_code ec;
      // Lets the parser judge the end of the stream: inside a chunked body it reports a partial
      // message, which ErrorOf turns into ErrUnexpectedEOF.
      ex.parser.put_eof(ec);
      return ec ? ErrorOf(ex, ec) : base::ErrEOF;
    }
    ex.buffer.commit(*r);
  }
  return base::ErrEOF;
}

}  // namespace

base::Result<size_t> ReadBody(Exchange& ex, char* buf, size_t n, bool wait) {
  if (!ex.parser.chunked()) return ReadPlainBody(ex, buf, n, wait);
  if (!wait) return ReadChunkedNow(ex, buf, n);
  // Chunked bodies go through the parser, which reads as much as the buffer holds.
  constexpr size_t kChunkedRead = 64 * 1024;
  if (ex.buffer.capacity() < kChunkedRead) ex.buffer.reserve(kChunkedRead);
  ConnSyncStream stream(*ex.conn, ex.io_err);
  while (!ex.parser.is_done()) {
    ex.parser.get().body().data = buf;
    ex.parser.get().body().size = n;
    boost::system::error_code ec;
    // Returns what has arrived: streamed answers must not wait for a full buffer.
    http::read_some(stream, ex.buffer, ex.parser, ec);
    size_t got = n - ex.parser.get().body().size;
    // A full caller's buffer is no failure; the rest of the chunk follows with the next call.
    if (ec == http::error::need_buffer) ec = {};
    if (got > 0) return got;
    if (ec) return ErrorOf(ex, ec);
  }
  return base::ErrEOF;
}

// Takes the connection out of the exchange for another protocol, after a 101 or a proxy's CONNECT.
// Bytes that arrived behind the head already belong to that protocol, so they travel along in a
// BufferedConn. The exchange has no connection afterwards.
std::unique_ptr<netconn::Conn> TakeConn(Exchange& ex) {
  auto data = ex.buffer.data();
  std::string pending(static_cast<const char*>(data.data()), data.size());
  ex.buffer.consume(ex.buffer.size());
  if (pending.empty()) return std::move(ex.conn);
  return std::make_unique<BufferedConn>(std::move(ex.conn), std::move(pending));
}

Body NewExchangeBody(std::unique_ptr<Exchange> ex, std::unique_ptr<CancelGuard> guard, base::Context ctx,
                     ReleaseFunc release) {
  return std::make_shared<ExchangeBody>(std::move(ex), std::move(guard), std::move(ctx), std::move(release));
}

Body NewGzipBody(Body inner) { return std::make_shared<GzipBody>(std::move(inner)); }

base::Result<size_t> ReadBodyNow(ReadCloser& body, char* buf, size_t n) {
  // Only a bare ExchangeBody can be read without waiting; one wrapped by NewGzipBody gives
  // ErrUnsupported here and -1 from BodyFd.
  auto* ex = dynamic_cast<ExchangeBody*>(&body);
  return ex ? ex->ReadNow(buf, n) : base::Result<size_t>(netconn::ErrUnsupported);
}

int BodyFd(ReadCloser& body) {
  auto* ex = dynamic_cast<ExchangeBody*>(&body);
  return ex ? ex->Fd() : -1;
}

}  // namespace norvak::httpclient::wire

namespace norvak::httpclient {

namespace http = boost::beast::http;

// Chooses by the parser's error; an empty view means that nothing should be sent. The views point
// at string literals and stay valid.
std::string_view BadRequestAnswer(const boost::system::error_code& ec) {
  // bad_target serves only to get at the HTTP error category. Codes of other categories, such as
  // socket errors, get no answer.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return {};
  switch (static_cast<http::error>(ec.value())) {
    // The peer ended the stream before completing a request, so there is none to answer.
    case http::error::end_of_stream:
    case http::error::partial_message:
      return {};
    case http::error::body_limit:
      return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case http::error::header_limit:
    case http::error::buffer_overflow:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n431 Request Header Fields Too Large";
    default:
      return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "400 Bad Request";
  }
}

}  // namespace norvak::httpclient
