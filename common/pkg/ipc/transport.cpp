/*
 * Sends HTTP/1.1 requests over connections that the client's dial function opens, either blocking
 * on the caller's thread or step by step from the event loop. The blocking path takes an idle
 * connection from the kept slot or dials, writes the request, reads the answer's header and leaves
 * the body to be pulled through Response. A body read to its end can give the connection back to
 * the slot; one closed earlier does not. The helpers for each method add JSON encoding, the status
 * check and decoding on top. The event loop path dials for each request and reports through a
 * callback, with one locked state deciding between finishing and withdrawal.
 */
#include "common/pkg/ipc/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <mutex>

#include "base/loop.h"
#include "base/url.h"
#include "common/pkg/httpclient/follow.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/beast_glue.h"
#include "common/pkg/ipc/request_later.h"

namespace norvak::ipc {

namespace http = boost::beast::http;

// ---- errors ----

namespace {

// Marks the failure to open a connection: nothing of the request has left.
struct DialError : base::ErrorImpl {
  base::Error cause;
  explicit DialError(base::Error c) : cause(std::move(c)) {}
  std::string Message() const override { return cause.Message(); }
  // The text is the cause's own, so only IsDialError sees the wrapper, while unwrapping still
  // leads to the reason the dial failed.
  base::Error Unwrap() const override { return cause; }
};

// 64 << 20 is 67,108,864 bytes. It bounds ReadBody only; a caller pulling with Read may stream
// without end.
constexpr size_t kMaxBody = 64 << 20;

std::mutex userAgentM;
// Hold userAgentM for as long as the returned reference is used. The string is never deleted, so
// code that runs during process exit can still read it.
std::string& userAgent() {
  static auto* agent = new std::string("Norvak-Desktop-IPC/1.0");
  return *agent;
}

}  // namespace

void SetDefaultUserAgent(std::string agent) {
  std::lock_guard l(userAgentM);
  userAgent() = std::move(agent);
}

std::string DefaultUserAgent() {
  std::lock_guard l(userAgentM);
  return userAgent();
}

bool IsDialError(const base::Error& err) { return base::As<DialError>(err) != nullptr; }

// ---- the kept connection ----

KeptConn::~KeptConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller and leaves -1 in the slot, so two requests can never share
// one connection. Returns -1 when there is nothing usable and the caller must dial.
int KeptConn::Take() {
  int fd;
  {
    std::lock_guard l(m_);
    fd = std::exchange(fd_, -1);
  }
  if (fd < 0) return -1;
  // An idle connection has nothing to read: anything there is the server's end of it.
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  // A zero timeout makes this a check without waiting. A failed poll returns -1, which also counts
  // as unusable.
  if (::poll(&p, 1, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes ownership of fd in every case. There is one slot: if two requests overlap, the first to
// finish stores its connection and the second finds the slot full and has its own closed.
void KeptConn::Put(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard l(m_);
    if (fd_ < 0) {
      fd_ = fd;
      return;
    }
  }
  ::close(fd);
}

// ---- Response ----

class Response::Body {
 public:
  // The buffer has to come along with the parser, because reading the header may already have
  // pulled in the first bytes of the body.
  Body(std::unique_ptr<ConnStream> stream, boost::beast::flat_buffer buffer,
       std::unique_ptr<http::response_parser<http::buffer_body>> parser, std::shared_ptr<KeptConn> kept)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)), kept_(std::move(kept)) {}

  // Returns as soon as some bytes are there, ErrEOF at the end of the message and ErrClosed after
  // Close. An error that comes together with bytes is not reported by that call; the bytes go out
  // first.
  base::Result<size_t> Read(char* buf, size_t n) {
    if (!stream_) return base::ErrClosed;
    while (!parser_->is_done()) {
      parser_->get().body().data = buf;
      parser_->get().body().size = n;
      boost::beast::error_code ec;
      // Returns what has arrived: streamed answers must not wait for a full buffer.
      http::read_some(stream_->socket(), buffer_, *parser_, ec);
      // The parser lowers size by what it wrote: with n = 16384 and 16284 left, 100 bytes arrived.
      size_t got = n - parser_->get().body().size;
      // need_buffer only says that the caller's space is full, which is no failure of the
      // connection.
      if (ec == http::error::need_buffer) ec = {};
      if (got > 0) return got;
      if (ec) return stream_->ErrorOf(ec);
    }
    // Read to its end: the connection serves the next request when the server keeps it.
    if (kept_ && parser_->keep_alive() && buffer_.size() == 0) {
      // Bytes left in buffer_ would be lost to the next request, hence the size check above.
      // Dropping kept_ makes the handover happen once; further reads just return ErrEOF.
      kept_->Put(stream_->ReleaseFd());
      kept_.reset();
    }
    return base::ErrEOF;
  }

  // Before the end of the body this gives up the connection, since the unread rest would be taken
  // for the next answer.
  void Close() { stream_.reset(); }

 private:
  std::unique_ptr<ConnStream> stream_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::shared_ptr<KeptConn> kept_;
};

Response::Response(int status_code, std::string status, Header headers, std::unique_ptr<Body> body)
    : StatusCode(status_code), Status(std::move(status)), Headers(std::move(headers)), body_(std::move(body)) {}

Response::~Response() = default;

base::Result<size_t> Response::Read(char* buf, size_t n) {
  if (!body_) return base::ErrClosed;
  return body_->Read(buf, n);
}

// Collects the body up to ErrEOF, which counts as success. On any other error the part already
// read is dropped.
base::Result<std::string> Response::ReadBody() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof(buf));
    if (!n.ok()) {
      if (n.error() == base::ErrEOF) return out;
      return n.error();
    }
    out.append(buf, *n);
    // Checked after appending, so out can pass the limit by at most one buffer of 16384 bytes.
    if (out.size() > kMaxBody) return base::Error::New("response body too large");
  }
}

void Response::Close() {
  if (body_) body_->Close();
}

// ---- requests ----

std::string ConvertPath(std::string_view url) {
  if (url.empty() || url.front() == '/') return "http://" + std::string(kPlaceholderHost) + std::string(url);
  return std::string(url);
}

// Returns once the answer's header is read; the body is still on the connection and the caller
// must read or close it. A bad URL, a finished context or a missing dial function fails before
// anything is opened.
Answer NewRequestWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view method,
                                         std::string_view url, std::string_view content_type, std::string body,
                                         const HeaderTable& headers) {
  auto parsed = base::ParseURL(ConvertPath(url));
  if (!parsed.ok()) return {nullptr, parsed.error()};
  if (auto err = ctx.Err()) return {nullptr, err};
  if (!client.dial) return {nullptr, base::Error::New("ipc: no dial function")};

  std::unique_ptr<ConnStream> stream;
  if (client.kept) {
    if (int fd = client.kept->Take(); fd >= 0) stream = std::make_unique<ConnStream>(ctx, fd);
  }
  const bool reused = stream != nullptr;
  // Every dial failure here is wrapped in DialError, so callers can tell it from a failure while
  // writing or reading.
  auto dial = [&]() -> base::Error {
    auto conn = client.dial(ctx, client.address);
    if (!conn.ok()) return base::Error(std::make_shared<DialError>(conn.error()));
    stream = std::make_unique<ConnStream>(ctx, std::move(*conn));
    return {};
  };
  if (!stream) {
    if (auto err = dial()) return {nullptr, err};
  }

  http::request<http::string_body> req;
  req.method_string(std::string(method));
  std::string target = parsed->RequestURI();
  req.target(target.empty() ? "/" : target);
  req.version(11);
  req.set(http::field::host, parsed->Host);
  Header canonical;
  for (const auto& [k, v] : headers) canonical.Add(k, v);
  for (const auto& [k, values] : canonical.entries()) {
    // insert keeps repeated values of one header as separate fields, where set would leave just
    // the last.
    for (const auto& v : values) req.insert(k, v);
  }
  if (!canonical.Has("User-Agent")) req.set(http::field::user_agent, DefaultUserAgent());
  // Set after the caller's headers, so a given content_type replaces theirs; an empty one leaves
  // theirs in place.
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  // Without a slot to return to, the request asks the server to close the connection after the
  // answer.
  req.keep_alive(client.kept != nullptr);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE") {
    req.body() = std::move(body);
    // An empty POST or PUT thus still carries Content-Length: 0.
    req.prepare_payload();
  }

  boost::beast::error_code ec;
  http::write(stream->socket(), req, ec);
  // A kept connection the server closed as the request went takes none of it (a write to a
  // closed socket fails whole): the request goes on a new connection.
  if (ec && reused && !ctx.IsDone()) {
    // Tried once and only for a reused connection; a failed write on a fresh one is final. A
    // failure while reading the answer is not retried, as the server may already have acted on the
    // request.
    stream.reset();
    if (auto err = dial()) return {nullptr, err};
    ec = {};
    http::write(stream->socket(), req, ec);
  }
  if (ec) return {nullptr, stream->ErrorOf(ec)};

  boost::beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->header_limit(kMaxHeaderBytes);
  // Beast's default body limit would cut off a long event stream.
  parser->body_limit(boost::none);
  // A HEAD answer may state a Content-Length but has no body; without this, Read would wait for
  // bytes that never come.
  if (method == "HEAD") parser->skip(true);
  http::read_header(stream->socket(), buffer, *parser, ec);
  if (ec) return {nullptr, stream->ErrorOf(ec)};

  // Refers into the parser, so everything needed from it is copied before the parser moves into
  // the body below.
  const auto& head = parser->get();
  Header answer_headers;
  for (const auto& field : head) {
    answer_headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  int code = static_cast<int>(head.result_int());
  std::string status = std::to_string(code) + " " + std::string(head.reason());
  auto response = std::make_shared<Response>(
      code, std::move(status), std::move(answer_headers),
      std::make_unique<Response::Body>(std::move(stream), std::move(buffer), std::move(parser), client.kept));
  return {response, {}};
}

// ---- requests from the event loop ----

struct RequestLater::State : std::enable_shared_from_this<State> {
  // Only the pointer is kept, so the name must outlive the request; a string literal does.
  const char* name = nullptr;
  base::Context ctx;
  HTTPClient client;
  httpclient::RequestPtr req;
  std::function<void(base::Result<httpclient::ResponsePtr>)> done;
  // Guards over, done and the dial and answer handles, which callbacks and Reset both touch.
  std::mutex m;
  bool over = false;  // done called, or withdrawn by Reset
  base::LoopRegistration post;
  PendingConn dial;
  httpclient::AnswerWait answer;

  void Begin() {
    const LoopDial* loop = client.dial.target<LoopDial>();
    // A dial function without a loop variant is simply called here and holds this worker until it
    // returns.
    if (!loop || !loop->later) return Dialed(client.dial(ctx, client.address));
    std::lock_guard lock(m);
    if (over) return;
    // Started under the lock so that Reset cannot slip in between the check and the store; the
    // callback takes the same lock and so must not run inside this call. It holds a weak pointer
    // because the state owns the handle that owns the callback.
    dial = loop->later(ctx, client.address, [weak = weak_from_this()](base::Result<std::unique_ptr<netconn::FdConn>> c) {
      if (auto self = weak.lock()) self->Dialed(std::move(c));
    });
  }

  void Dialed(base::Result<std::unique_ptr<netconn::FdConn>> conn) {
    // A context that has ended takes precedence, so a cancelled request is not reported as a dial
    // error.
    if (!conn.ok()) return Finish(ctx.IsDone() ? ctx.Err() : base::Error(std::make_shared<DialError>(conn.error())));
    {
      std::lock_guard lock(m);
      if (over) return;  // the connection closes as it goes
    }
    // Not under the lock: a request that cannot be sent is done at once.
    httpclient::AnswerWait wait =
        httpclient::RoundTripOnConnLater(name, httpclient::NewSocketConn(std::move(*conn)), req,
                                         [weak = weak_from_this()](base::Result<httpclient::ResponsePtr> a) {
                                           if (auto self = weak.lock()) self->Finish(std::move(a));
                                         });
    std::lock_guard lock(m);
    // Reset clears done while Finish leaves it, so over without done means withdrawn. Reset has
    // then already collected the handles and would miss one stored now. The lock, declared later,
    // is released before wait is destroyed.
    if (over && !done) return;  // withdrawn meanwhile: the wait goes as it leaves
    answer = std::move(wait);
  }

  // The first caller wins, so done runs at most once. It is called without the lock, which lets it
  // reset this very request.
  void Finish(base::Result<httpclient::ResponsePtr> a) {
    std::function<void(base::Result<httpclient::ResponsePtr>)> fn;
    {
      std::lock_guard lock(m);
      if (over) return;
      over = true;
      // Copied, not moved: Dialed reads done to tell a finished request from a withdrawn one.
      fn = done;
    }
    fn(std::move(a));
  }
};

// Withdraws the request held so far before taking over the other; the self check keeps a self-move
// from withdrawing its own.
RequestLater& RequestLater::operator=(RequestLater&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

// Withdraws the request; does nothing if there is none. The handles are moved out under the lock
// but reset after it, so a callback that needs the lock meanwhile is not blocked by their
// teardown.
void RequestLater::Reset() {
  if (!st_) return;
  base::LoopRegistration post;
  PendingConn dial;
  httpclient::AnswerWait answer;
  {
    std::lock_guard lock(st_->m);
    st_->over = true;
    st_->done = nullptr;
    post = std::move(st_->post);
    dial = std::move(st_->dial);
    answer = std::move(st_->answer);
  }
  post.Reset();
  dial.Reset();
  answer.Reset();
  st_.reset();
}

RequestLater NewRequestLater(const char* name, const base::Context& ctx, const HTTPClient& client,
                             std::string_view method, std::string_view url, std::string_view content_type,
                             std::string body, const HeaderTable& headers,
                             std::function<void(base::Result<httpclient::ResponsePtr>)> done) {
  RequestLater later;
  auto st = std::make_shared<RequestLater::State>();
  st->name = name;
  st->ctx = ctx;
  st->client = client;
  st->done = std::move(done);
  // A failure to build the request is not returned here but carried into the posted task, so
  // callers handle every error in done.
  base::Error err;
  auto req = httpclient::NewRequestWithContext(ctx, method, ConvertPath(url),
                                               body.empty() ? nullptr : httpclient::StringBody(std::move(body)));
  if (!req.ok()) {
    err = req.error();
  } else if (!client.dial) {
    err = base::Error::New("ipc: no dial function");
  } else {
    st->req = *req;
    for (const auto& [k, v] : headers) st->req->Header.Add(k, v);
    if (!st->req->Header.Has("User-Agent")) st->req->Header.Set("User-Agent", DefaultUserAgent());
    if (!content_type.empty()) st->req->Header.Set("Content-Type", std::string(content_type));
    // This path does not use the kept slot, so the connection serves a single request.
    st->req->Close = true;
  }
  // Begun on a worker, so that done never runs on the caller's own stack.
  st->post = base::EventLoop::Process().Post(name, [weak = std::weak_ptr<RequestLater::State>(st), err] {
    auto self = weak.lock();
    if (!self) return;
    if (err) return self->Finish(err);
    if (base::Error e = self->ctx.Err()) return self->Finish(e);
    self->Begin();
  });
  later.st_ = std::move(st);
  return later;
}

namespace {

// The part GET, POST and PUT share once the answer is there: the status check, then the
// body decoded into the result. The body is closed in every case.
Answer ReadResult(Answer answer, const ResultRef& result) {
  if (answer.err) return answer;
  auto& resp = *answer.response;
  if (auto err = httpstatus::CheckSuccess(resp)) {
    resp.Close();
    // The response goes back with the error, so the caller can still look at the status code and
    // headers.
    return {answer.response, err};
  }
  auto body = resp.ReadBody();
  resp.Close();
  if (!body.ok()) return {answer.response, body.error()};
  // Even without a result to fill, the body has been read to its end, which is what lets the
  // connection be kept.
  if (result.empty()) return answer;
  return {answer.response, result.Unmarshal(*body)};
}

// DELETE, HEAD and CONNECT: only the status matters; the body is closed unread.
Answer CheckOnly(Answer answer) {
  // Close does not return a connection to the kept slot; only a Read that reaches the end does.
  if (answer.err) return answer;
  auto err = httpstatus::CheckSuccess(*answer.response);
  answer.response->Close();
  return {answer.response, err};
}

// A payload that cannot be encoded fails before any connection is opened. An empty one sends no
// body but still the JSON content type.
Answer SendJSON(const base::Context& ctx, const HTTPClient& client, std::string_view method, std::string_view url,
                const HeaderTable& headers, const Payload& payload) {
  std::string body;
  if (!payload.empty()) {
    auto data = payload.Marshal();
    if (!data.ok()) return {nullptr, data.error()};
    body = std::move(*data);
  }
  return NewRequestWithMetadataWithContext(ctx, client, method, url, "application/json", std::move(body), headers);
}

}  // namespace

Answer GetWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                  const HeaderTable& headers, const ResultRef& result) {
  return ReadResult(NewRequestWithMetadataWithContext(ctx, client, "GET", url, "", "", headers), result);
}

Answer PostWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                   const HeaderTable& headers, const Payload& payload, const ResultRef& result) {
  return ReadResult(SendJSON(ctx, client, "POST", url, headers, payload), result);
}

Answer PutWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                  const HeaderTable& headers, const Payload& payload, const ResultRef& result) {
  return ReadResult(SendJSON(ctx, client, "PUT", url, headers, payload), result);
}

Answer DeleteWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                     const HeaderTable& headers, const Payload& payload) {
  return CheckOnly(SendJSON(ctx, client, "DELETE", url, headers, payload));
}

Answer HeadWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                   const HeaderTable& headers) {
  // The headers were copied into the response, so they stay readable after the close.
  return CheckOnly(NewRequestWithMetadataWithContext(ctx, client, "HEAD", url, "", "", headers));
}

Answer ConnectWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                      const HeaderTable& headers) {
  // The connection closes with the response, so the caller learns the status but gets no tunnel.
  return CheckOnly(NewRequestWithMetadataWithContext(ctx, client, "CONNECT", url, "", "", headers));
}

}  // namespace norvak::ipc
