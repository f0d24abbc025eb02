#include "common/pkg/proxy/passthrough.h"


#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <optional>

#include "base/channel.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "base/time.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/wire.h"

namespace norvak::proxy {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("apiproxy"));
  return *log;
}

namespace http = boost::beast::http;

// A body's bytes move in pieces of up to this size: a channel's whole credit in one write, and
// a system call per piece on each side.
constexpr size_t kCopyPiece = 256 << 10;
// Bodies known to be this small take a buffer of their own size.
constexpr size_t kSmallPiece = 32 << 10;
// The engine's head may be this large; a body piece is read into the same buffer.
constexpr size_t kEngineReadBuffer = kCopyPiece + (64 << 10);

// A copy's buffer, taken from those that finished copies left (a few are kept): a transfer
// neither allocates nor touches fresh pages for its pieces, and a short exchange takes a
// small one of its own.
class PieceBuffer {
 public:
  // `length`: the bytes that will pass, when known (-1 otherwise).
  explicit PieceBuffer(int64_t length) {
    if (length >= 0 && static_cast<uint64_t>(length) <= kSmallPiece) {
      small_.resize(std::max<size_t>(static_cast<size_t>(length), 1));
      return;
    }
    std::lock_guard l(Spare().m);
    if (!Spare().kept.empty()) {
      big_ = std::move(Spare().kept.back());
      Spare().kept.pop_back();
    }
  }
  ~PieceBuffer() {
    if (!big_) return;
    std::lock_guard l(Spare().m);
    if (Spare().kept.size() < kKept) Spare().kept.push_back(std::move(big_));
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  char* data() {
    if (!small_.empty()) return small_.data();
    if (!big_) big_.reset(new char[kCopyPiece]);
    return big_.get();
  }
  size_t size() const { return small_.empty() ? kCopyPiece : small_.size(); }

 private:
  static constexpr size_t kKept = 8;
  struct Kept {
    std::mutex m;
    std::vector<std::unique_ptr<char[]>> kept;
  };
  static Kept& Spare() {
    static base::NoDestructor<Kept> k;
    return *k;
  }
  std::string small_;
  std::unique_ptr<char[]> big_;
};

using ResponseParser = http::response_parser<http::buffer_body>;

// The engine connection with the read state of the answer on it.
struct EngineSide {
  std::unique_ptr<ConnWriteCloser> conn;
  boost::beast::flat_buffer buffer{kEngineReadBuffer};
  std::optional<ResponseParser> parser;
  bool broken = false;
};

// The engine's answer body, read straight from the parser.
class EngineBody : public httpclient::ReadCloser {
 public:
  explicit EngineBody(EngineSide& e) : e_(e) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return base::ErrClosed;
    return wire::ReadBody(*e_.parser, *e_.conn, e_.buffer, buf, n, e_.broken);
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  EngineSide& e_;
  bool closed_ = false;
};

// What EngineBytes makes: bytes in memory, known to be the engine's own.
class EngineBytesBody : public httpclient::ReadCloser {
 public:
  explicit EngineBytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ >= bytes_.size()) return base::ErrEOF;
    size_t k = std::min(n, bytes_.size() - off_);
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }
  base::Error Close() override { return {}; }

 private:
  std::string bytes_;
  size_t off_ = 0;
};

// `keep`: the engine connection is to stay open after this exchange, so the client's own
// Connection header (which speaks of the client's connection) does not go on.
std::string HeadOf(const Request& r, bool keep) {
  std::string h;
  h.reserve(256);
  h.append(r.Method).append(" ").append(r.RequestURI.empty() ? "/" : r.RequestURI).append(" HTTP/1.1\r\n");
  h.append("Host: ").append(r.Host).append("\r\n");
  std::string ua = r.Header.Get("User-Agent");
  h.append("User-Agent: ").append(ua.empty() ? "Go-http-client/1.1" : ua).append("\r\n");
  if (r.ContentLength > 0) {
    h.append("Content-Length: ").append(std::to_string(r.ContentLength)).append("\r\n");
  } else if (r.ContentLength < 0) {
    h.append("Transfer-Encoding: chunked\r\n");
  } else if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    h.append("Content-Length: 0\r\n");
  }
  if (!keep && r.Close && r.Header.Get("Connection").empty()) h.append("Connection: close\r\n");
  for (const auto& [k, vs] : r.Header.entries()) {
    if (k == "User-Agent" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Host") continue;
    if (keep && k == "Connection") continue;
    for (const auto& v : vs) h.append(k).append(": ").append(v).append("\r\n");
  }
  h.append("\r\n");
  return h;
}

// Writes the request: head, then the body as it arrives from the client. `body_failed` tells
// a failure of the client's body (it does not parse, or ends early) from one of the engine's.
base::Error WriteRequest(netconn::Conn& engine, Request& r, bool keep, bool& body_failed) {
  if (auto err = wire::WriteAll(engine, HeadOf(r, keep))) return err;
  if (r.ContentLength == 0) return {};
  const bool chunked = r.ContentLength < 0;
  // A chunk's size line goes in front of its bytes, its end behind them: one write a chunk.
  const size_t head_room = chunked ? 16 : 0;
  const size_t tail_room = chunked ? 2 : 0;
  PieceBuffer piece(chunked ? -1 : r.ContentLength);
  char* const buf = piece.data();
  const size_t room = piece.size() - head_room - tail_room;
  while (true) {
    auto n = r.Body->Read(buf + head_room, room);
    if (!n.ok()) {
      if (n.error() == base::ErrEOF) break;
      body_failed = true;
      return n.error();
    }
    if (chunked) {
      std::string size = base::Sprintf("%x\r\n", *n);
      size_t start = head_room - size.size();
      std::copy(size.begin(), size.end(), buf + start);
      buf[head_room + *n] = '\r';
      buf[head_room + *n + 1] = '\n';
      if (auto err = wire::WriteAll(engine, std::string_view(buf + start, size.size() + *n + 2))) return err;
    } else if (auto err = wire::WriteAll(engine, std::string_view(buf, *n))) {
      return err;
    }
  }
  if (chunked) return wire::WriteAll(engine, "0\r\n\r\n");
  return {};
}

// Copies src to dst until src ends; the end of src is not an error.
base::Error Copy(netconn::Conn& dst, netconn::Conn& src) {
  PieceBuffer buf(-1);
  while (true) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error() == base::ErrEOF ? base::Error{} : n.error();
    if (auto err = wire::WriteAll(dst, std::string_view(buf.data(), *n))) return err;
  }
}

// Watches the client while a cancellable request runs, from the event loop: half-closes the
// engine connection when the client hangs up or the server stops.
class ClientWatcher {
 public:
  ClientWatcher(const Request& r, ConnWriteCloser& engine, const std::string& logged_url)
      : gone_(base::EventLoop::Process().WhenDone("proxy client watch", r.ClientCtx, [&engine, logged_url] {
          Log().Infof("Context canceled, closing connection for %q", logged_url);
          logger::MaybeWarn(Log(), engine.CloseWrite());
        })) {}

 private:
  base::LoopRegistration gone_;
};

// The request writer beside the answer's reading; its result is taken at most once.
class RequestWriter {
 public:
  RequestWriter(netconn::Conn& engine, Request& r, bool keep) {
    bool body_failed = false;
    // A request without a body is one write that cannot wait on the engine's answer.
    if (r.ContentLength == 0) {
      result_ = WriteRequest(engine, r, keep, body_failed);
      return;
    }
    task_ = base::PoolJob("proxy-request-writer", [this, &engine, &r] {
      bool body_failed = false;
      base::Error err = WriteRequest(engine, r, false, body_failed);
      result_ = err;
      if (!body_failed) return;
      body_err_ = err;
      body_failed_.store(true, std::memory_order_release);
      // The engine would wait for the rest of a body that never comes, and the client for
      // its answer: end the wait for the engine's answer (the connection is closed then),
      // so that the client hears at once what was wrong.
      if (!answered_.load(std::memory_order_acquire))
        engine.SetReadDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError();
    });
  }
  // The engine's answer has begun: a failure of the client's body no longer ends its reading.
  void Answered() { answered_.store(true, std::memory_order_release); }
  // Why the client's body failed, once it has; nothing otherwise.
  base::Error ClientBodyError() const {
    return body_failed_.load(std::memory_order_acquire) ? body_err_ : base::Error{};
  }
  // Waits for the writer (the caller has made sure it can end: the engine connection closed
  // or the request read to its end).
  base::Error Wait() {
    task_.Join();
    return result_;
  }
  ~RequestWriter() { task_.Join(); }

 private:
  base::Error result_;
  base::Error body_err_;  // written before body_failed_ is set, never after
  std::atomic<bool> body_failed_{false};
  std::atomic<bool> answered_{false};
  base::PoolJob task_;
};

base::Error ReadHead(EngineSide& e, bool head_request) {
  e.parser.emplace();
  e.parser->header_limit(1 << 20);
  e.parser->body_limit(boost::none);
  if (head_request) e.parser->skip(true);
  base::Error io_err;
  wire::NetStream stream(*e.conn, io_err);
  boost::system::error_code ec;
  http::read_header(stream, e.buffer, *e.parser, ec);
  if (!ec) return {};
  if (io_err) return io_err;
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) return base::ErrEOF;
  if (ec == http::error::partial_message) return base::ErrUnexpectedEOF;
  return base::Error::New("malformed HTTP response: " + ec.message());
}

EngineResponse ResponseOf(const ResponseParser& p) {
  EngineResponse r;
  const auto& msg = p.get();
  r.StatusCode = static_cast<int>(msg.result_int());
  r.Reason = std::string(msg.reason());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    if (base::CanonicalHeaderKey(name) == "Transfer-Encoding") continue;
    r.Header.Add(name, std::string(f.value()));
  }
  if (auto cl = p.content_length()) {
    r.ContentLength = static_cast<int64_t>(*cl);
  } else if (p.is_done() && !p.chunked()) {
    r.ContentLength = 0;
  }
  return r;
}

bool hasUpgradeHeader(const EngineResponse& r) {
  if (r.StatusCode != 101) return false;
  std::string up = r.Header.Get("Upgrade");
  return up == "tcp" || up == "h2c";
}

// An answer whose body runs until the engine closes the connection and carries a raw stream:
// the engine has taken the connection over (exec and attach without an upgrade), and its
// client reads the connection raw, so the answer must not be re-framed.
bool isHijackedStream(const ResponseParser& p, const EngineResponse& r) {
  if (p.is_done() || p.chunked() || p.content_length() || !p.need_eof()) return false;
  // Engines name their stream types under their own vendor tree; only the kind of stream counts.
  std::string type = r.Header.Get("Content-Type");
  return type.starts_with("application/vnd.") && (type.ends_with("raw-stream") || type.ends_with("multiplexed-stream"));
}

// The engine side of an upgraded connection: bytes read past the 101 answer, then the
// connection itself.
class BufReadWriter : public ConnWriteCloser {
 public:
  BufReadWriter(ConnWriteCloser& conn, std::string buffered) : conn_(conn), buffered_(std::move(buffered)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (off_ < buffered_.size()) {
      size_t k = std::min(n, buffered_.size() - off_);
      std::memcpy(buf, buffered_.data() + off_, k);
      off_ += k;
      return k;
    }
    return conn_.Read(buf, n);
  }
  base::Result<size_t> Write(const void* buf, size_t n) override { return conn_.Write(buf, n); }
  base::Error Close() override { return conn_.Close(); }
  base::Error CloseWrite() override { return conn_.CloseWrite(); }
  netconn::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_.SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_.SetWriteDeadline(t); }

 private:
  ConnWriteCloser& conn_;
  std::string buffered_;
  size_t off_ = 0;
};

base::Error upgradeToRaw(const EngineResponse& resp, ResponseWriter& w, BufReadWriter& engine) {
  auto h = w.Hijack();
  if (!h.ok()) return h.error();
  std::unique_ptr<ConnWriteCloser> client = std::move(h->conn);
  std::string head = "HTTP/1.1 " + std::to_string(resp.StatusCode) + " " + resp.Reason + "\r\n";
  for (const auto& [k, vs] : resp.Header.entries())
    for (const auto& v : vs) head.append(k).append(": ").append(v).append("\r\n");
  head += "\r\n";
  if (auto err = wire::WriteAll(*client, head)) {
    logger::Close(Log(), client);
    return err;
  }
  // Only this task closes the client connection, once the engine's output has ended.
  base::PoolJob engine_to_client("proxy-raw-out", [&] {
    if (auto err = Copy(*client, engine)) Log().Warnf("Error forwarding raw stream from norvakd: %v", err);
    if (auto err = client->Close(); err && !logger::IsClosed(err))
      Log().Warnf("Error closing raw stream to client: %v", err);
  });
  base::Error in_err;
  if (!h->buffered.empty()) in_err = wire::WriteAll(engine, h->buffered);
  if (!in_err) in_err = Copy(engine, *client);
  if (in_err) Log().Warnf("Error forwarding raw stream to norvakd: %v", in_err);
  if (auto err = engine.CloseWrite(); err && !logger::IsClosed(err))
    Log().Warnf("Error closing raw stream to norvakd: %v", err);
  engine_to_client.Join();
  return {};
}

// A client's body that does not parse or ends early.
base::Error BadBody(const base::Error& err) {
  return NewErrorWithHttpStatusCode("reading the request body: " + err.Message(), 400);
}

void WriteRefusal(ResponseWriter& w, const Request& r, const base::Error& err) {
  int code = 500;
  if (auto* e = base::As<ErrorWithHttpStatusCode>(err)) code = e->Code();
  w.header().Del("Content-Length");
  std::string text;
  if (base::Contains(r.Path, "/libpod/")) {
    // The engine's own client reads its API's errors only in the engine's JSON form.
    const std::string message = jsonedit::Value::String(err.Message()).Serialize();
    text = "{\"cause\":" + message + ",\"message\":" + message + ",\"response\":" + std::to_string(code) + "}\n";
    w.header().Set("Content-Type", "application/json");
  } else {
    text = err.Message() + "\n";
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
  }
  w.WriteHeader(code);
  w.Write(text.data(), text.size()).IgnoreError();
}

// What one exchange on an engine connection may do with it.
struct Exchange {
  bool keep = false;      // the request leaves the connection fit for another
  bool reused = false;    // the connection was kept from an earlier exchange
  bool stale = false;     // it had been closed before any answer: send again on a new one
  bool reusable = false;  // the exchange ended whole: keep the connection
  // Puts the connection back with the kept ones once the exchange is reusable: false where the
  // server's stop has cut it meanwhile. Either way it is then no longer the exchange's.
  std::function<bool()> release;
};

class passthrough : public HandleHTTPer {
 public:
  passthrough(std::shared_ptr<Dialer> dialer, PassthroughOptions o) : dialer_(std::move(dialer)), o_(std::move(o)) {}

  base::Error HandleHTTP(ResponseWriter& w, Request& r) override {
    // The engine answers when it likes (a log follow, an event stream, an attach).
    base::LongWork long_work;
    auto start = std::chrono::steady_clock::now();
    std::string url = AnonymizeURL(r.RequestURI);
    // Most answers come within the hold: the arrival and the answer's line then cost one write,
    // and in the VM one entry of the log stream to each of its readers instead of two.
    Log().InfofHeld(">> %s %s", r.Method, url);
    // Only an exchange without a body and without an upgrade can leave its connection fit for
    // the next request; only one that can be sent twice takes a kept connection.
    const bool keep = o_.idle && r.ContentLength == 0 && r.Header.Get("Upgrade").empty();
    // The request is judged before an engine connection is taken: an approval may wait (for the
    // user, for the engine's own answers), and a connection held meanwhile may be gone by then.
    bool refused = false;
    if (o_.requestRewriter) {
      if (auto err = o_.requestRewriter->RequestRewrite(r)) {
        WriteRefusal(w, r, err);
        refused = true;
      }
    }
    std::unique_ptr<ConnWriteCloser> kept;
    // A connection made before the kept ones were last forgotten is not kept again.
    const uint64_t generation = o_.idle ? o_.idle->Generation() : 0;
    if (!refused && keep && (r.Method == "GET" || r.Method == "HEAD")) kept = o_.idle->Take();
    base::Error result;
    while (!refused) {
      Exchange x{.keep = keep, .reused = kept != nullptr};
      EngineSide e;
      if (kept) {
        e.conn = std::move(kept);
      } else {
        auto c = dialer_->Dial(r.Ctx);
        if (!c.ok()) return c.error();
        e.conn = std::move(*c);
      }
      // A silent engine must not outlive the server: when it stops, the engine connection is
      // cut, which ends every read and write of this request on it (raw streams included).
      auto stop_cut = base::AfterFuncScoped(r.Ctx, [conn = e.conn.get()] { conn->Close().IgnoreError(); });
      x.release = [&] {
        if (!stop_cut()) return false;
        o_.idle->Put(std::move(e.conn), generation);
        return true;
      };
      {
        std::optional<ClientWatcher> watcher;
        if (o_.cancellable) watcher.emplace(r, *e.conn, url);
        result = o_.streamResponseRewriter ? Handle(w, r, e, url, true, watcher, x)
                                           : Handle(w, r, e, url, false, watcher, x);
      }
      // When the cut already ran, the connection is closed; a request abandoned on the way
      // closed it too, which is no failure worth a line per request. One released is kept.
      if (stop_cut()) {
        if (x.reusable && !result) {
          o_.idle->Put(std::move(e.conn), generation);
        } else if (base::Error err = e.conn->Close(); err != base::ErrClosed) {
          logger::MaybeWarn(Log(), err);
        }
      }
      // The kept connection had been closed by the engine: nothing of it reached the engine
      // or the client, so the request goes once more, on a new connection.
      if (!x.stale) break;
    }
    if (!result) {
      Log().Infof("<< %s %s (%s)", r.Method, url,
                  base::FormatDuration(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)));
    }
    return result;
  }

 private:
  base::Error Handle(ResponseWriter& w, Request& r, EngineSide& e, const std::string& url, bool streamed,
                     std::optional<ClientWatcher>& watcher, Exchange& x) {
    std::optional<RequestWriter> writer;
    writer.emplace(*e.conn, r, x.keep);
    // On every early way out the writer must be able to end: stop its body and its engine.
    auto abandon = [&] {
      r.Body->Close().IgnoreError();
      if (e.conn) e.conn->Close().IgnoreError();  // else kept already: the engine's side is whole
      writer.reset();
    };
    // The engine has answered whole and reads no more of this request: a body the client still
    // sends (or only says it will) is not waited for. A connection fit for another exchange goes
    // back with the kept ones before the client has the answer's end, so that the client's next
    // request finds it.
    bool finished = false;
    auto finish = [&] {
      if (std::exchange(finished, true)) return;
      r.Body->Close().IgnoreError();
      const bool sent = FinishWriter(*writer, url);
      x.reusable = x.keep && sent && !streamed && !e.broken && e.parser->is_done() && e.parser->keep_alive() &&
                   e.buffer.size() == 0;
      if (x.reusable && x.release) {
        writer.reset();
        x.release();
      }
    };
    const bool head = r.Method == "HEAD";
    // No answer from the engine: the client's bad body when that was why, else a bad gateway.
    auto no_answer = [&](const base::Error& err, bool first) {
      // Read before abandoning, which ends the client's body itself.
      if (base::Error body_err = writer->ClientBodyError()) {
        Log().Infof("bad request body for %q: %v", url, body_err);
        abandon();
        WriteRefusal(w, r, BadBody(body_err));
        return;
      }
      if (streamed || !first) {
        Log().Warnf("error reading response from engine for %q: %v", url, err);
      } else {
        Log().Warnf("error reading response from Norvak: %v", err);
      }
      abandon();
      w.WriteHeader(502);
    };
    // A kept connection's far end may be gone without a word: its answer is waited for a while
    // only, and then the request goes once more on a new connection (one that takes no deadline
    // waits as a new one does; one that failed here is not read again).
    if (x.reused) e.conn->SetReadDeadline(base::Now() + o_.idle->AnswerWait()).IgnoreError();
    base::Error headErr = ReadHead(e, head);
    if (x.reused) e.conn->SetReadDeadline(base::Time{}).IgnoreError();
    if (auto err = headErr) {
      if (x.reused && !e.parser->got_some()) {
        x.stale = true;
        e.conn->Close().IgnoreError();
        return {};
      }
      no_answer(err, true);
      return {};
    }
    EngineResponse resp = ResponseOf(*e.parser);
    if (resp.StatusCode == 100) {
      if (auto err = ReadHead(e, head)) {
        no_answer(err, false);
        return {};
      }
      resp = ResponseOf(*e.parser);
    }
    writer->Answered();
    if (!streamed && (hasUpgradeHeader(resp) || isHijackedStream(*e.parser, resp))) {
      // The request writer reads the client's connection too: it must be done with it
      // before the connection changes hands.
      FinishWriter(*writer, url);
      // From here the copy carries the client's half-close itself, after the bytes before it.
      watcher.reset();
      std::string rest = boost::beast::buffers_to_string(e.buffer.data());
      e.buffer.consume(e.buffer.size());
      BufReadWriter raw(*e.conn, std::move(rest));
      auto err = upgradeToRaw(resp, w, raw);
      if (err) {
        e.conn->Close().IgnoreError();
        return err;
      }
      return {};
    }
    const bool no_body = head || (resp.StatusCode == 204 && resp.ContentLength <= 0);
    // An error answer of an event stream is no stream: it passes as the engine sent it.
    const bool processed = streamed && resp.StatusCode >= 200 && resp.StatusCode <= 299;
    Body body = std::make_shared<EngineBody>(e);
    Body out = body;
    base::Error copy_err;
    // Asked before the head goes, so that a body it passes unchanged keeps the engine's own
    // length: a client may read the status only of answers that are not chunked.
    if (!no_body && !streamed && o_.responseRewriter) {
      auto rewritten = o_.responseRewriter->ResponseRewrite(r, resp, body);
      if (!rewritten.ok()) {
        copy_err = rewritten.error();
      } else {
        out = *rewritten;
      }
    }
    w.header() = resp.Header;
    const bool unchanged = out == body || dynamic_cast<EngineBytesBody*>(out.get()) != nullptr;
    if (!no_body && (!unchanged || processed || copy_err)) w.header().Del("Content-Length");
    w.WriteHeader(resp.StatusCode);
    // The client has the status and headers before any body byte. When the engine's first body
    // bytes came with its head and go out unchanged, they leave at once with the head: one
    // write, one wake-up of the client.
    const bool head_with_body = !no_body && !processed && out == body && !copy_err && e.buffer.size() > 0;
    if (!head_with_body && w.Flush()) {
      w.Abort();
      if (out != body) out->Close().IgnoreError();
      abandon();
      return {};
    }
    if (!no_body || processed) {
      if (processed) {
        copy_err = o_.streamResponseRewriter->ProcessStream(r, w, body);
      } else {
        // Only the engine's own body says when it has ended before a read finds its end.
        if (!copy_err) copy_err = CopyToClient(w, *out, out == body ? &*e.parser : nullptr,
                                             out == body ? resp.ContentLength : -1, watcher, finish);
        if (out != body) out->Close().IgnoreError();
      }
      body->Close().IgnoreError();
      if (copy_err) {
        w.Abort();
        abandon();
        return {};
      }
    }
    finish();
    return {};
  }

  // Each piece is flushed as it comes; the piece that ends the engine's body (`engine`, when
  // it is the body copied) ends the client's body in the same write, once `ending` has run.
  static base::Error CopyToClient(ResponseWriter& w, httpclient::ReadCloser& body, const ResponseParser* engine,
                                  int64_t length, std::optional<ClientWatcher>& watcher,
                                  const std::function<void()>& ending) {
    PieceBuffer buf(length);
    while (true) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n.ok()) return n.error() == base::ErrEOF ? base::Error{} : n.error();
      if (auto err = w.Write(buf.data(), *n)) return err;
      if (engine != nullptr && engine->is_done()) {
        // The engine has said all: a client that goes once it has the whole answer (which may
        // end its connection now) cancels nothing.
        watcher.reset();
        ending();
        return w.EndBody();
      }
      if (auto err = w.Flush()) return err;
    }
  }

  // True when the whole request went to the engine.
  static bool FinishWriter(RequestWriter& writer, const std::string& url) {
    if (auto err = writer.Wait()) {
      Log().Warnf("error forwarding request to engine for %q: %s", url, err);
      return false;
    }
    return true;
  }

  std::shared_ptr<Dialer> dialer_;
  PassthroughOptions o_;
};

}  // namespace

Body EngineBytes(std::string bytes) { return std::make_shared<EngineBytesBody>(std::move(bytes)); }

base::Error NewErrorWithHttpStatusCode(std::string msg, int code) {
  return base::Error(std::make_shared<ErrorWithHttpStatusCode>(std::move(msg), code));
}

namespace {

class LimitedBody : public httpclient::ReadCloser {
 public:
  LimitedBody(Body inner, int64_t max, int64_t declared) : inner_(std::move(inner)), left_(max) {
    if (declared > max) err_ = TooLarge();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return err_;
    // One byte past the limit tells a body of exactly `max` bytes from a longer one.
    auto got = inner_->Read(buf, std::min<uint64_t>(n, static_cast<uint64_t>(left_) + 1));
    if (!got.ok()) {
      if (got.error() == base::ErrEOF) return got;
      // The client's fault: the parsing route refuses it as such.
      err_ = BadBody(got.error());
      return err_;
    }
    left_ -= static_cast<int64_t>(*got);
    if (left_ < 0) {
      err_ = TooLarge();
      return err_;
    }
    return got;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  static base::Error TooLarge() { return NewErrorWithHttpStatusCode("http: request body too large", 413); }
  Body inner_;
  int64_t left_;
  base::Error err_;
};

}  // namespace

void LimitBody(Request& r, int64_t max) { r.Body = std::make_shared<LimitedBody>(r.Body, max, r.ContentLength); }

std::unique_ptr<ConnWriteCloser> IdleEngineConns::Take() {
  std::lock_guard l(m_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

uint64_t IdleEngineConns::Generation() {
  std::lock_guard l(m_);
  return generation_;
}

void IdleEngineConns::Put(std::unique_ptr<ConnWriteCloser> c, uint64_t generation) {
  {
    std::lock_guard l(m_);
    if (!closed_ && generation == generation_ && idle_.size() < max_) {
      idle_.push_back(std::move(c));
      return;
    }
  }
  c->Close().IgnoreError();
}

void IdleEngineConns::Forget() { closeKept(false); }

void IdleEngineConns::Close() { closeKept(true); }

void IdleEngineConns::closeKept(bool forGood) {
  std::vector<std::unique_ptr<ConnWriteCloser>> gone;
  {
    std::lock_guard l(m_);
    if (forGood) closed_ = true;
    generation_++;
    gone.swap(idle_);
  }
  for (auto& c : gone) c->Close().IgnoreError();
}

std::shared_ptr<HandleHTTPer> NewPassthrough(std::shared_ptr<Dialer> dialer, PassthroughOptions options) {
  return std::make_shared<passthrough>(std::move(dialer), std::move(options));
}

std::string AnonymizeURL(const std::string& request_uri) {
  auto q = request_uri.find('?');
  if (q == std::string::npos) return request_uri;
  std::string_view query(request_uri);
  query.remove_prefix(q + 1);
  if (query.find("username") != std::string_view::npos || query.find("password") != std::string_view::npos)
    return request_uri.substr(0, q) + "?[REDACTED]";
  return request_uri;
}

}  // namespace norvak::proxy
