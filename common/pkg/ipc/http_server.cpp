#include "common/pkg/ipc/http_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/loop.h"
#include "base/stack.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/bad_request.h"
#include "common/pkg/ipc/beast_glue.h"
#include "common/pkg/ipc/identity.h"
#include "platform/netconn/head_reader.h"

namespace norvak::ipc {

namespace http = boost::beast::http;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");
const base::Error ErrClientGone = base::Error::New("client went away");

namespace {

constexpr size_t kMaxRequestBody = 32 << 20;
std::string ReasonOf(int code) { return std::string(http::obsolete_reason(static_cast<http::status>(code))); }

// {"message": text} as the error handler writes it.
std::string MessageJSON(const std::string& text) {
  auto data = base::json::Marshal(std::map<std::string, std::string>{{"message", text}});
  return data.ok() ? *data : R"({"message":""})";
}

// The segments of a path, as views into it ("/" has one empty segment).
void SplitPath(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (path.empty()) path = "/";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

struct RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  FrameworkHandler handler;  // with the route's own middleware
  FrameworkHandler chain;    // with the server's middleware too, built when serving starts
};

// Whether the route matches; `rank` orders matches: static segments beat parameters and
// earlier segments weigh more (a parameter at segment i sets bit 63-i; smaller is better).
bool MatchRoute(const RouteEntry& route, const std::vector<std::string_view>& path, uint64_t* rank) {
  if (route.segments.size() != path.size()) return false;
  uint64_t r = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto& seg = route.segments[i];
    if (!seg.empty() && seg.front() == ':') {
      if (i < 64) r |= uint64_t{1} << (63 - i);
    } else if (seg != path[i]) {
      return false;
    }
  }
  *rank = r;
  return true;
}

// The request target split as the server routes it. A target that starts with "/" is a
// path even when it starts with "//" (no host can hide in it). `raw_path` is left empty when
// the path holds no escape (it is then the path itself).
void SplitTarget(const std::string& target, std::string& path, std::string& raw_path, std::string& raw_query) {
  if (target.empty() || target.front() != '/') {
    auto parsed = base::ParseURL(target);
    if (parsed.ok()) {
      path = parsed->Path;
      if (parsed->RawPath != parsed->Path) raw_path = parsed->EscapedPath();
      raw_query = parsed->RawQuery;
    } else {
      path = target;
    }
    return;
  }
  size_t q = target.find('?');
  std::string_view raw = std::string_view(target).substr(0, q);
  if (q != std::string::npos) raw_query = target.substr(q + 1);
  if (raw.find('%') == std::string_view::npos) {
    path = raw;
    return;
  }
  raw_path = raw;
  auto unescaped = base::PathUnescape(raw);
  path = unescaped.ok() ? *unescaped : std::string(raw);
}

// The segments of an escaped path, each unescaped on its own: an escaped "/" stays inside its
// segment. A segment that does not unescape is kept as sent.
void SplitRawPath(std::string_view raw, std::vector<std::string_view>& rawSegments, std::vector<std::string>& segments) {
  SplitPath(raw, rawSegments);
  segments.clear();
  for (auto seg : rawSegments) {
    if (seg.find('%') == std::string_view::npos) {
      segments.emplace_back(seg);
      continue;
    }
    auto unescaped = base::PathUnescape(seg);
    segments.push_back(unescaped.ok() ? *unescaped : std::string(seg));
  }
}

// find_first_of looks up every byte of the text in the set: two scans are far quicker.
bool HasLineBreak(std::string_view text) {
  return std::memchr(text.data(), '\r', text.size()) != nullptr || std::memchr(text.data(), '\n', text.size()) != nullptr;
}

// One request as the server reads it. The library's own request type keeps header sizes
// in 16 bits and fails on a value over 64 KiB; fields go straight into our Header instead.
struct Request {
  http::verb verb = http::verb::unknown;
  std::string method;
  std::string target;
  unsigned version = 11;
  Header header;
  std::string body;

  bool keep_alive = true;
};

class RequestParser final : public http::basic_parser<true> {
 public:
  Request req;

 private:
  void on_request_impl(http::verb verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    req.verb = verb;
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    req.header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override { req.keep_alive = keep_alive(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    if (length) req.body.reserve(static_cast<size_t>(*length));  // within the body limit
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// Writes a stream handed to the loop: a posted job sends what the source has, a one-off watch
// waits for room while the socket is full, and nothing runs while the source has nothing.
class StreamWriter final : public LoopStream, public std::enable_shared_from_this<StreamWriter> {
 public:
  // `done` follows the source's end: it lets the request and the connection go.
  // `head`: the answer's head when it has not left yet; it leaves with the first chunk.
  StreamWriter(int fd, Source source, std::function<void()> done, std::string head)
      : fd_(fd), source_(std::move(source)), done_(std::move(done)), head_(std::move(head)) {}

  void Wake() override {
    std::lock_guard l(m_);
    Schedule();
  }

  void WakeHere() override {
    {
      std::lock_guard l(m_);
      if (!Claim()) return;
    }
    Run(true);
  }

  // The server cuts the connection, whose socket is shut down already: the stream ends as a
  // write to it would have.
  void Cut() {
    std::lock_guard l(m_);
    cut_ = true;
    Schedule();
  }

 private:
  // Under m_: whether the caller is now the one writer; a running one is asked to look again.
  bool Claim() {
    if (ended_) return false;
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }

  // Under m_.
  void Schedule() {
    if (Claim()) PostRunLocked();
  }

  // Under m_, with running_ taken for the posted writer.
  void PostRunLocked() {
    job_ = base::EventLoop::Process().Post("ipc stream", [weak = weak_from_this()] {
      if (auto w = weak.lock()) w->Run();
    });
  }
  // Hands the running writer's turn to one posted on the loop.
  void PostRun() {
    std::lock_guard l(m_);
    PostRunLocked();
  }

  // A writer on WakeHere's thread sends at most this many pieces before leaving the rest to
  // the loop, so that a publisher is never held long by one busy stream.
  static constexpr int kPiecesHere = 4;

  // One writer at a time (running_): started by Schedule, by the watch for room, or on
  // WakeHere's thread (`here`). That one never waits, ends the stream or watches the socket: it
  // posts a writer that carries on from where it stopped (what is pending stays pending).
  void Run(bool here = false) {
    int pieces = 0;
    for (;;) {
      bool cut;
      {
        std::lock_guard l(m_);
        again_ = false;
        cut = cut_;
      }
      if (cut) return here ? PostRun() : End(base::ErrClosed);
      if (off_ == pending_.size()) {
        if (here && pieces++ == kPiecesHere) return PostRun();
        bool end = false;
        auto piece = source_.next(&end);
        if (piece && piece->empty()) continue;
        if (piece) {
          pending_ = std::exchange(head_, {}) +
                     boost::beast::buffers_to_string(http::make_chunk(boost::asio::buffer(piece->data(), piece->size())));
        } else if (end) {
          pending_ = std::exchange(head_, {}) + boost::beast::buffers_to_string(http::make_chunk_last());
          last_ = true;
        } else {
          std::lock_guard l(m_);
          if (again_ || cut_) continue;
          running_ = false;
          return;
        }
        off_ = 0;
        if (last_ && here) return PostRun();
      }
      const ssize_t n = ::send(fd_, pending_.data() + off_, pending_.size() - off_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        off_ += static_cast<size_t>(n);
        if (off_ == pending_.size() && last_) return End({});
        continue;
      }
      if (errno == EINTR) continue;
      // The loop's writer sends again and meets the same full socket or failure.
      if (here) return PostRun();
      if (errno != EAGAIN && errno != EWOULDBLOCK) return End(base::Errno(errno));
      std::lock_guard l(m_);
      // The watch that called this one, if any, never calls again once replaced.
      writable_ = base::EventLoop::Process().WatchFdOnce("ipc stream", fd_, base::kLoopWritable,
                                                         [weak = weak_from_this()](uint32_t) {
                                                           if (auto w = weak.lock()) w->Run();
                                                         });
      return;
    }
  }

  void End(const base::Error& err) {
    base::LoopRegistration job, writable;
    {
      std::lock_guard l(m_);
      ended_ = true;
      job = std::move(job_);
      writable = std::move(writable_);
    }
    // Both are this call's own or done: dropping them does not wait. The watch goes before
    // the connection closes.
    job.Reset();
    writable.Reset();
    source_.ended(err);
    done_();
  }

  const int fd_;
  Source source_;
  std::function<void()> done_;
  // Touched by the running writer only.
  std::string head_;
  std::string pending_;
  size_t off_ = 0;
  bool last_ = false;

  std::mutex m_;
  bool running_ = false;  // a writer is posted, runs, or waits for room
  bool again_ = false;    // woken while it ran
  bool cut_ = false;
  bool ended_ = false;
  base::LoopRegistration job_, writable_;
};

}  // namespace

FrameworkError::FrameworkError(int c) : code(c), message(ReasonOf(c)) {}

std::string FrameworkError::Message() const { return "code=" + std::to_string(code) + ", message=" + message; }

// ---- per-request state ----

class HTTPContext::Impl {
 public:
  Impl(ConnStream& stream, Request& req, base::Context ctx, const std::string& remote)
      : stream_(stream),
        req_(req),
        ctx_(std::move(ctx)),
        remote_(remote),
        method_(std::move(req.method)),
        uri_(std::move(req.target)),
        request_header_(std::move(req.header)) {
    SplitTarget(uri_, path_, raw_path_, raw_query_);
  }

  ConnStream& stream_;
  Request& req_;
  base::Context ctx_;
  std::string remote_;
  std::string method_, uri_, path_, raw_path_, raw_query_, route_path_;
  std::map<std::string, std::string> params_;
  Header request_header_;
  Header response_header_;
  bool committed_ = false;
  bool streaming_ = false;
  std::string head_;  // a streamed answer's head that waits for the first chunk
  int status_ = 0;         // of the answer, once committed
  uint64_t body_size_ = 0;  // bytes of body sent so far
  bool failed_ = false;  // a write failed: the connection cannot carry another request
  bool keep_alive_ = false;
  // The connection's, which takes the rest of a started stream over to the loop; set by the
  // connection for every request, so that a request costs nothing more for it.
  struct StreamOwner {
    virtual base::Result<std::shared_ptr<LoopStream>> HandOver(Impl& impl, LoopStream::Source source) = 0;

   protected:
    ~StreamOwner() = default;
  };
  StreamOwner* owner_ = nullptr;
  netconn::ConnTurn* turn_ = nullptr;
  const base::CancelCauseFunc* end_request_ = nullptr;
  bool handed_over_ = false;

  // Whether the answer's framing is the server's alone: a status that carries a body, a
  // request that is not HEAD, and no field of the handler's that names the length, the
  // transfer coding or the connection or holds a line break. Those answers, nearly all of
  // them, are written directly; the others through the HTTP library.
  bool PlainAnswer(int status) const {
    if (req_.verb == http::verb::head || status < 200 || status > 999 || status == 204 || status == 304) return false;
    for (const auto& [k, values] : response_header_.entries()) {
      if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding") ||
          base::EqualFold(k, "Connection") || HasLineBreak(k)) {
        return false;
      }
      for (const auto& v : values) {
        if (HasLineBreak(v)) return false;
      }
    }
    return true;
  }

  // A plain answer as the HTTP library writes it: the handler's fields in order, the content
  // type in place of the handler's, "Connection: close" when the connection ends, the
  // length; head and body in one write.
  base::Error WritePlain(int status, std::string_view content_type, std::string_view body, std::string_view tail) {
    thread_local std::string head;
    head.assign("HTTP/1.1 ");
    head += std::to_string(status);
    head += ' ';
    head += http::obsolete_reason(static_cast<http::status>(status));
    head += "\r\n";
    for (const auto& [k, values] : response_header_.entries()) {
      if (!content_type.empty() && base::EqualFold(k, "Content-Type")) continue;
      for (const auto& v : values) {
        head += k;
        head += ": ";
        head += v;
        head += "\r\n";
      }
    }
    if (!content_type.empty()) {
      head += "Content-Type: ";
      head += content_type;
      head += "\r\n";
    }
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "Content-Length: ";
    head += std::to_string(body.size() + tail.size());
    head += "\r\n\r\n";
    const std::array<boost::asio::const_buffer, 3> pieces{boost::asio::buffer(head.data(), head.size()),
                                                          boost::asio::buffer(body.data(), body.size()),
                                                          boost::asio::buffer(tail.data(), tail.size())};
    boost::beast::error_code ec;
    boost::asio::write(stream_.socket(), pieces, ec);
    if (head.capacity() > (16 << 10)) head = std::string();
    if (ec) {
      failed_ = true;
      return stream_.ErrorOf(ec);
    }
    return {};
  }

  // The body is `body` and then `tail`, written as one.
  base::Error WriteWhole(int status, std::string_view content_type, std::string_view body, std::string_view tail = {}) {
    if (committed_) return base::Error::New("response already committed");
    committed_ = true;
    status_ = status;
    if (req_.verb != http::verb::head) body_size_ = body.size() + tail.size();
    if (PlainAnswer(status)) return WritePlain(status, content_type, body, tail);
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, values] : response_header_.entries()) {
      for (const auto& v : values) res.insert(k, v);
    }
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.keep_alive(keep_alive_);
    boost::beast::error_code ec;
    if (req_.verb == http::verb::head) {
      http::response<http::empty_body> head{static_cast<http::status>(status), 11};
      head.base() = res.base();
      head.content_length(body.size() + tail.size());
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(stream_.socket(), sr, ec);
    } else {
      res.body().reserve(body.size() + tail.size());
      res.body().append(body).append(tail);
      res.prepare_payload();
      http::write(stream_.socket(), res, ec);
    }
    if (ec) {
      failed_ = true;
      return stream_.ErrorOf(ec);
    }
    return {};
  }

  base::Error StartStream(int status, std::string_view content_type, HTTPContext::Head when) {
    if (committed_) return base::Error::New("response already committed");
    committed_ = true;
    streaming_ = true;
    status_ = status;
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, values] : response_header_.entries()) {
      for (const auto& v : values) res.insert(k, v);
    }
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    boost::beast::error_code ec;
    if (when == HTTPContext::Head::kWithFirstChunk) {
      sr.split(true);
      while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
          head_ += boost::beast::buffers_to_string(buffers);
          sr.consume(boost::beast::buffer_bytes(buffers));
        });
      }
      if (ec) return stream_.ErrorOf(ec);
      return {};
    }
    http::write_header(stream_.socket(), sr, ec);
    if (ec) {
      failed_ = true;
      return stream_.ErrorOf(ec);
    }
    return {};
  }

  // A head that waited for the first chunk, and that chunk, in one write.
  base::Error writeWithHead(const std::string& chunk) {
    const std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head_), boost::asio::buffer(chunk)};
    boost::beast::error_code ec;
    boost::asio::write(stream_.socket(), parts, ec);
    head_.clear();
    if (ec) {
      failed_ = true;
      return stream_.ErrorOf(ec);
    }
    return {};
  }

  base::Error WriteChunk(std::string_view data) {
    if (!streaming_) return base::Error::New("response is not a stream");
    if (data.empty()) return {};
    boost::beast::error_code ec;
    if (!head_.empty()) {
      if (auto err = writeWithHead(
              boost::beast::buffers_to_string(http::make_chunk(boost::asio::buffer(data.data(), data.size()))))) {
        return err;
      }
      body_size_ += data.size();
      return {};
    }
    boost::asio::write(stream_.socket(), http::make_chunk(boost::asio::buffer(data.data(), data.size())), ec);
    if (ec) {
      failed_ = true;
      return stream_.ErrorOf(ec);
    }
    body_size_ += data.size();
    return {};
  }

  void Finish() {
    boost::beast::error_code ec;
    if (streaming_) {
      if (failed_) return;
      if (!head_.empty()) {
        writeWithHead(boost::beast::buffers_to_string(http::make_chunk_last())).IgnoreError();  // the peer has gone
        return;
      }
      boost::asio::write(stream_.socket(), http::make_chunk_last(), ec);
      return;
    }
    // A handler that wrote nothing answers 200 with an empty body, as Go's server does.
    if (!committed_) WriteWhole(200, "", "").IgnoreError();  // a peer that has gone hears nothing anyway
  }
};

const std::string& HTTPContext::Method() const { return impl_->method_; }
const std::string& HTTPContext::RequestURI() const { return impl_->uri_; }
const std::string& HTTPContext::Path() const { return impl_->path_; }
const std::string& HTTPContext::RemoteAddr() const { return impl_->remote_; }
const Header& HTTPContext::RequestHeader() const { return impl_->request_header_; }
const std::string& HTTPContext::Body() const { return impl_->req_.body; }
const std::string& HTTPContext::RoutePath() const { return impl_->route_path_; }
const std::map<std::string, std::string>& HTTPContext::Params() const { return impl_->params_; }
const base::Context& HTTPContext::Context() const { return impl_->ctx_; }
void HTTPContext::SetContext(base::Context ctx) { impl_->ctx_ = std::move(ctx); }
void HTTPContext::SetRoutePath(std::string pattern) { impl_->route_path_ = std::move(pattern); }
void HTTPContext::SetParam(const std::string& name, std::string value) { impl_->params_[name] = std::move(value); }
Header& HTTPContext::ResponseHeader() { return impl_->response_header_; }
bool HTTPContext::Committed() const { return impl_->committed_; }
int HTTPContext::ResponseStatus() const { return impl_->status_; }
uint64_t HTTPContext::ResponseSize() const { return impl_->body_size_; }

std::string HTTPContext::Param(std::string_view name) const {
  auto it = impl_->params_.find(std::string(name));
  return it == impl_->params_.end() ? "" : it->second;
}

std::string HTTPContext::QueryParam(std::string_view name) const {
  auto values = QueryParams();
  auto it = values.find(std::string(name));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

std::map<std::string, std::vector<std::string>> HTTPContext::QueryParams() const {
  auto values = base::ParseQuery(impl_->raw_query_);
  if (!values.ok()) return {};
  return {values->begin(), values->end()};
}

base::Error HTTPContext::JSON(int status, std::string_view json) {
  return impl_->WriteWhole(status, "application/json", json, "\n");
}

base::Error HTTPContext::Blob(int status, std::string_view content_type, std::string_view body) {
  return impl_->WriteWhole(status, content_type, body);
}

base::Error HTTPContext::String(int status, std::string_view text) {
  return impl_->WriteWhole(status, "text/plain; charset=UTF-8", text);
}

base::Error HTTPContext::NoContent(int status) { return impl_->WriteWhole(status, "", ""); }

base::Error HTTPContext::StartStream(int status, std::string_view content_type, Head head) {
  return impl_->StartStream(status, content_type, head);
}

base::Error HTTPContext::WriteChunk(std::string_view data) { return impl_->WriteChunk(data); }

base::Result<std::shared_ptr<LoopStream>> HTTPContext::StreamFromLoop(LoopStream::Source source) {
  if (!impl_->streaming_ || impl_->failed_ || impl_->handed_over_ || impl_->owner_ == nullptr) {
    return base::Error::New("response is not a stream");
  }
  return impl_->owner_->HandOver(*impl_, std::move(source));
}

std::string HTTPContext::String() const {
  std::string headers;
  for (const auto& [k, values] : impl_->request_header_.entries()) {
    if (!headers.empty()) headers += ' ';
    // Credentials never reach the failure log; the caller's stack is noise there.
    bool hidden = k == "Authorization" || k == "Proxy-Authorization" || k == "Cookie" || k == "Desktop-Callstack";
    headers += k + ":[" + (hidden ? std::string("<hidden>") : base::Join(values, " ")) + "]";
  }
  return "&{Method:" + impl_->method_ + " RequestURI:" + impl_->uri_ + " Path:" + impl_->route_path_ +
         " RemoteAddr:" + impl_->remote_ + " Header:map[" + headers + "]}";
}

// ---- server ----

class HTTPServer::State {
 public:
  State(base::Context ctx, std::string n, ServeLimits l)
      : base_ctx(std::move(ctx)),
        name(std::move(n)),
        conns("ipc connection", l,
              netconn::ServeEvents{
                  .acceptRetry =
                      [this](std::chrono::milliseconds pause, const base::Error& err) {
                        Log().Warnf("%s: accepting a connection failed, retrying in %v: %v", name,
                                    std::chrono::duration_cast<base::Duration>(pause), err);
                      },
                  .atLimit =
                      [this](size_t n, bool closing) {
                        Log().Warnf("%s: %d connections, the most it serves at once: %s", name, n,
                                    closing ? "closing the ones that wait longest for a request"
                                            : "accepting waits until one ends");
                      },
              }) {}

  class Conn;

  base::Context base_ctx;
  const std::string name;
  std::vector<FrameworkMiddleware> middleware;
  // Changes only before the accepting starts, or under hold_m while held; a deque, whose
  // additions leave the chain of a request already routed where it is.
  std::deque<RouteEntry> routes;
  // The chains of requests that no route serves, built with the routes'; `unavailable` answers
  // a request still held when the server stops.
  FrameworkHandler not_found, not_allowed, unavailable;
  std::once_flag built;
  bool accepting = false;  // the chains are built: a route added now is wrapped at once
  // Between Hold and Release: only the first `early` routes serve at once, the others' requests
  // wait on hold_cv (routes are added and read under hold_m meanwhile).
  std::atomic<bool> held{false};
  std::mutex hold_m;
  std::condition_variable hold_cv;
  size_t early = 0;
  bool stopping = false;  // under hold_m
  netconn::ConnServer conns;

  FrameworkHandler Wrap(FrameworkHandler h) const {
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(h);
    return h;
  }

  // Wraps every route, and the answers for unknown paths and methods, in the server's
  // middleware once, before the first request.
  void BuildChains() {
    for (auto& route : routes) route.chain = Wrap(route.handler);
    not_found = Wrap([](HTTPContext&) { return base::Error(std::make_shared<FrameworkError>(404)); });
    not_allowed = Wrap([](HTTPContext&) { return base::Error(std::make_shared<FrameworkError>(405)); });
    unavailable = Wrap([](HTTPContext&) { return base::Error(std::make_shared<FrameworkError>(503)); });
    std::lock_guard lock(hold_m);
    early = routes.size();
    accepting = true;
  }

  void AddRoute(RouteEntry route) {
    std::lock_guard lock(hold_m);
    if (accepting) route.chain = Wrap(route.handler);
    routes.push_back(std::move(route));
  }

  // While held, a request that none of the early routes serves waits for the release and is
  // then routed over every route: a route that is not there yet must not answer 404 for it.
  const FrameworkHandler& Route(HTTPContext::Impl& impl) {
    if (held.load(std::memory_order_acquire)) {
      std::unique_lock lock(hold_m);
      if (held.load(std::memory_order_relaxed)) {
        if (const FrameworkHandler* h = Match(impl, early, true)) return *h;
        hold_cv.wait(lock, [&] { return !held.load(std::memory_order_relaxed) || stopping; });
        if (held.load(std::memory_order_relaxed)) return unavailable;
      }
    }
    return *Match(impl, routes.size(), false);
  }

  // The chain of the best of the first n routes for the request; with onlyFound, null when none
  // serves it (else the 404 or 405 answer).
  const FrameworkHandler* Match(HTTPContext::Impl& impl, size_t n, bool onlyFound) {
    // Routes match the escaped path segment by segment, so that an escaped "/" in a
    // parameter does not split it.
    thread_local std::vector<std::string_view> path;
    thread_local std::vector<std::string_view> rawPath;
    thread_local std::vector<std::string> unescaped;
    if (impl.raw_path_.empty()) {
      SplitPath(impl.path_, path);
    } else {
      SplitRawPath(impl.raw_path_, rawPath, unescaped);
      path.assign(unescaped.begin(), unescaped.end());
    }
    const RouteEntry* best = nullptr;
    uint64_t best_rank = 0;
    bool path_known = false;
    for (size_t r = 0; r < n; ++r) {
      const RouteEntry& route = routes[r];
      uint64_t rank;
      if (!MatchRoute(route, path, &rank)) continue;
      path_known = true;
      if (route.method != impl.method_) continue;
      if (best == nullptr || rank < best_rank) {
        best = &route;
        best_rank = rank;
      }
    }
    if (best == nullptr) {
      if (onlyFound) return nullptr;
      return path_known ? &not_allowed : &not_found;
    }
    for (size_t i = 0; i < path.size(); ++i) {
      const auto& seg = best->segments[i];
      if (!seg.empty() && seg.front() == ':') impl.params_[seg.substr(1)] = std::string(path[i]);
    }
    impl.route_path_ = best->pattern;
    return &best->chain;
  }

  // The framework's error handler for an error that reached it uncommitted.
  static void HandleError(HTTPContext& c, const base::Error& err) {
    if (c.Committed()) return;
    if (auto* fe = base::As<FrameworkError>(err)) {
      c.JSON(fe->code, MessageJSON(fe->message)).IgnoreError();  // the answer is the report: nothing is left to tell
      return;
    }
    c.JSON(500, MessageJSON(ReasonOf(500))).IgnoreError();  // as above
  }

};

// One connection of the server: what it has read beyond the last request stays with it while
// it is parked on the loop between requests.
class HTTPServer::State::Conn : public netconn::ServedConn, public HTTPContext::Impl::StreamOwner {
 public:
  Conn(State& st, std::unique_ptr<netconn::FdConn> c)
      : st_(st), remote_(c->RemoteAddr().String()), stream_(base::Context::Background(), std::move(c)) {
    buffer_.reserve(netconn::kFirstReadBytes);
    // Requests derive from a context of their connection rather than from the server's
    // own: each request registers with its parent, and a parent shared by every
    // connection would make all of them queue on its lock twice per request.
    auto [ctx, cancel] = base::WithCancel(st_.base_ctx);
    conn_ctx_ = ctx;
    conn_done_.Reset(std::move(cancel));
  }

  int Fd() const override { return const_cast<ConnStream&>(stream_).socket().fd(); }
  bool ReadMoreOfHead() override { return netconn::ReadMoreOfHead(Fd(), buffer_, *parser_, head_); }
  void Interrupt() override { stream_.Interrupt(); }
  void Cut() override {
    stream_.Interrupt();
    std::shared_ptr<StreamWriter> writer;
    {
      std::lock_guard l(hangup_m_);
      writer = writer_;
    }
    if (writer) writer->Cut();
  }
  // Ends the context of the request whose client hangs up while its handler runs, so that long
  // handlers (waits, streams that rarely write) stop working for nobody. A hang-up is reported
  // once: one that comes before the handler starts ends its context at once. Only a hang-up
  // counts: a pipelined next request must not read as one.
  void HungUp() override {
    base::CancelCauseFunc cancel;
    {
      std::lock_guard l(hangup_m_);
      hung_up_ = true;
      cancel = request_cancel_;
    }
    if (cancel) cancel(ErrClientGone);
  }

  base::Result<std::shared_ptr<LoopStream>> HandOver(HTTPContext::Impl& impl, LoopStream::Source source) override {
    auto release = impl.turn_->Hold();
    // The request lives on with the stream: its context still ends at a hang-up.
    auto writer = std::make_shared<StreamWriter>(
        stream_.socket().fd(), std::move(source), [this, end_request = *impl.end_request_, release] {
          {
            std::lock_guard l(hangup_m_);
            request_cancel_ = nullptr;
            writer_.reset();
          }
          end_request(base::ErrCanceled);
          release();
        },
        std::exchange(impl.head_, {}));
    {
      std::lock_guard l(hangup_m_);
      writer_ = writer;
    }
    impl.handed_over_ = true;
    writer->Wake();
    return std::shared_ptr<LoopStream>(writer);
  }

  bool Serve(netconn::ConnTurn& turn) override {
    auto& sock = stream_.socket();
    for (bool served = false;; served = true) {
      // A head begun on an earlier turn is partly in its parser already.
      if (!head_.begun) {
        parser_.emplace();
        parser_->body_limit(kMaxRequestBody);
      }
      RequestParser& parser = *parser_;
      boost::beast::error_code ec;
      switch (netconn::ReadRequestHead(
          {.turn = &turn, .served = served, .headTimeout = turn.Limits().headTimeout, .fd = sock.fd()}, sock, buffer_,
          head_, parser,
                                       [&sock](std::chrono::steady_clock::time_point t) { sock.SetReadDeadline(t); },
                                       ec)) {
        case netconn::HeadRead::kRead:
          break;
        case netconn::HeadRead::kPark:
          // An idle connection keeps no request: the last one's fields and body go now.
          if (!head_.begun) parser_.reset();
          return true;
        case netconn::HeadRead::kFailed:
          if (std::string_view answer = httpclient::BadRequestAnswer(ec); !answer.empty()) {
            boost::asio::write(sock, boost::asio::buffer(answer.data(), answer.size()), ec);
          }
          return false;
        case netconn::HeadRead::kEnd:
          return false;
      }
      if (base::EqualFold(parser.req.header.Get("Expect"), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(sock, cont, ec);
        if (ec) return false;
      }
      http::read(sock, buffer_, parser, ec);
      if (ec) {
        if (ec == http::error::body_limit) {
          std::string_view answer = httpclient::BadRequestAnswer(ec);
          boost::asio::write(sock, boost::asio::buffer(answer.data(), answer.size()), ec);
        }
        return false;
      }
      Request& req = parser.req;
      auto [req_ctx, cancel] = base::WithCancelCause(conn_ctx_);
      HTTPContext::Impl impl(stream_, req, req_ctx, remote_);
      impl.keep_alive_ = req.keep_alive && !turn.Stopping();
      impl.owner_ = this;
      impl.turn_ = &turn;
      impl.end_request_ = &cancel;
      HTTPContext c(&impl);
      const FrameworkHandler& handler = st_.Route(impl);
      {
        std::lock_guard l(hangup_m_);
        if (hung_up_) {
          cancel(ErrClientGone);
        } else {
          request_cancel_ = cancel;
        }
      }
      if (auto err = handler(c)) HandleError(c, err);
      // The stream's writer ends the request and the connection.
      if (impl.handed_over_) return false;
      {
        std::lock_guard l(hangup_m_);
        request_cancel_ = nullptr;
      }
      impl.Finish();
      cancel(base::ErrCanceled);
      if (!impl.keep_alive_ || impl.streaming_ || impl.failed_) return false;
      turn.Idle();
      if (turn.Stopping()) return false;
    }
  }

 private:
  State& st_;
  const std::string remote_;
  ConnStream stream_;
  boost::beast::flat_buffer buffer_;
  netconn::PartialHead head_;
  // The request being read or served.
  std::optional<RequestParser> parser_;
  base::Context conn_ctx_;
  base::ScopedCancel conn_done_;
  std::mutex hangup_m_;
  bool hung_up_ = false;                   // under hangup_m_
  base::CancelCauseFunc request_cancel_;  // the running handler's, under hangup_m_
  std::shared_ptr<StreamWriter> writer_;  // a stream handed to the loop, under hangup_m_
};

HTTPServer::HTTPServer(base::Context base_ctx, std::string name, ServeLimits limits)
    : state_(std::make_shared<State>(std::move(base_ctx), std::move(name), limits)) {}

HTTPServer::~HTTPServer() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Shutdown(ctx).IgnoreError();  // a destructor has nobody to tell
}

void HTTPServer::Use(FrameworkMiddleware mw) { state_->middleware.push_back(std::move(mw)); }

void HTTPServer::Add(std::string method, std::string pattern, FrameworkHandler handler,
                     std::vector<FrameworkMiddleware> middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  auto segments = base::Split(pattern.empty() ? "/" : pattern, "/");
  state_->AddRoute({std::move(method), std::move(pattern), std::move(segments), std::move(handler), {}});
}

void HTTPServer::Hold() { state_->held.store(true, std::memory_order_release); }

void HTTPServer::Release() {
  {
    std::lock_guard lock(state_->hold_m);
    state_->held.store(false, std::memory_order_release);
  }
  state_->hold_cv.notify_all();
}

base::Error HTTPServer::Serve(netconn::SocketListener& listener) {
  auto st = state_;
  std::call_once(st->built, [&] { st->BuildChains(); });
  base::Error err = st->conns.Serve(listener, [raw = st.get()](std::unique_ptr<netconn::FdConn> c) {
    return std::make_unique<State::Conn>(*raw, std::move(c));
  });
  if (!err) return ErrServerClosed;
  Log().Errorf("%s: accepting connections failed, the server stops: %v", st->name, err);
  return err;
}

void HTTPServer::Accept(netconn::SocketListener& listener, std::function<void(const base::Error&)> ended) {
  auto st = state_;
  std::call_once(st->built, [&] { st->BuildChains(); });
  st->conns.Accept(
      listener, [raw = st.get()](std::unique_ptr<netconn::FdConn> c) { return std::make_unique<State::Conn>(*raw, std::move(c)); },
      [name = st->name, ended = std::move(ended)](const base::Error& err) {
        Log().Errorf("%s: accepting connections failed, the server stops: %v", name, err);
        ended(err);
      });
}

base::Error HTTPServer::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(state_->hold_m);
    state_->stopping = true;
  }
  state_->hold_cv.notify_all();
  return state_->conns.Shutdown(ctx);
}

}  // namespace norvak::ipc
