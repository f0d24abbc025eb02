#include "common/pkg/ipc/http_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/json.h"
#include "base/loop.h"
#include "base/stack.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "common/pkg/httpclient/bad_request.h"
#include "common/pkg/ipc/beast_glue.h"
#include "common/pkg/ipc/identity.h"
#include "platform/accept_retry.h"

namespace norvak::ipc {

namespace http = boost::beast::http;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");
const base::Error ErrClientGone = base::Error::New("client went away");

namespace {

constexpr size_t kMaxRequestBody = 32 << 20;
constexpr size_t kFirstReadBytes = 4096;
// How long a parked connection task waits for a turn before it ends.
constexpr std::chrono::seconds kIdleTaskLifetime{30};
// Connection tasks waiting in accept at once: two, so that the one that accepts a
// connection leaves another waiting without waking anyone.
constexpr size_t kAccepters = 2;
// At most one line per this much time about the connection limit.
constexpr std::chrono::seconds kLimitLogEvery{10};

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
// path even when it starts with "//" (no host can hide in it).
void SplitTarget(const std::string& target, std::string& path, std::string& raw_query) {
  if (target.empty() || target.front() != '/') {
    auto parsed = base::ParseURL(target);
    if (parsed.ok()) {
      path = parsed->Path;
      raw_query = parsed->RawQuery;
    } else {
      path = target;
    }
    return;
  }
  size_t q = target.find('?');
  std::string_view raw_path = std::string_view(target).substr(0, q);
  if (q != std::string::npos) raw_query = target.substr(q + 1);
  if (raw_path.find('%') == std::string_view::npos) {
    path = raw_path;
    return;
  }
  auto unescaped = base::PathUnescape(raw_path);
  path = unescaped.ok() ? *unescaped : std::string(raw_path);
}

// find_first_of looks up every byte of the text in the set: two scans are far quicker.
bool HasLineBreak(std::string_view text) {
  return std::memchr(text.data(), '\r', text.size()) != nullptr || std::memchr(text.data(), '\n', text.size()) != nullptr;
}

// Ends the context of a request whose client hangs up while its handler runs, so that long
// handlers (waits, streams that rarely write) stop working for nobody. Each connection is a
// registration on the process's event loop, which fires once, at the hang-up; a request only
// marks its connection busy, under the connection's own lock.
class HangupWatcher {
 public:
  struct Watch {
    std::mutex m;
    bool hung_up = false;
    const base::CancelCauseFunc* cancel = nullptr;  // the running request's, if any
    base::LoopRegistration reg;                    // Add and Remove come from the connection's own task

    // Marks a request running; ends it at once when the client has already gone.
    void Begin(const base::CancelCauseFunc& c) {
      std::lock_guard lock(m);
      if (hung_up) {
        c(ErrClientGone);
        return;
      }
      cancel = &c;
    }
    void End() {
      std::lock_guard lock(m);
      cancel = nullptr;
    }
  };

  // Watches a new connection until Remove, which comes before the descriptor's close.
  void Add(int fd, const std::shared_ptr<Watch>& w) {
    // RDHUP only: a pipelined next request must not read as a hang-up. Ending a context is
    // short: it runs on the loop itself.
    w->reg = base::EventLoop::Process().WatchFdOnce(
        "ipc hang-up", fd, base::kLoopHangup,
        [weak = std::weak_ptr<Watch>(w)](uint32_t) {
          auto watch = weak.lock();
          if (!watch) return;
          std::lock_guard lock(watch->m);
          watch->hung_up = true;
          if (watch->cancel != nullptr) (*watch->cancel)(ErrClientGone);
        },
        base::RunOn::kLoop);
  }
  void Remove(const std::shared_ptr<Watch>& w) { w->reg.Reset(); }
};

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
    SplitTarget(uri_, path_, raw_query_);
  }

  ConnStream& stream_;
  Request& req_;
  base::Context ctx_;
  std::string remote_;
  std::string method_, uri_, path_, raw_query_, route_path_;
  std::map<std::string, std::string> params_;
  Header request_header_;
  Header response_header_;
  bool committed_ = false;
  bool streaming_ = false;
  bool failed_ = false;  // a write failed: the connection cannot carry another request
  bool keep_alive_ = false;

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

  base::Error StartStream(int status, std::string_view content_type) {
    if (committed_) return base::Error::New("response already committed");
    committed_ = true;
    streaming_ = true;
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, values] : response_header_.entries()) {
      for (const auto& v : values) res.insert(k, v);
    }
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    boost::beast::error_code ec;
    http::write_header(stream_.socket(), sr, ec);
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
    boost::asio::write(stream_.socket(), http::make_chunk(boost::asio::buffer(data.data(), data.size())), ec);
    if (ec) {
      failed_ = true;
      return stream_.ErrorOf(ec);
    }
    return {};
  }

  void Finish() {
    boost::beast::error_code ec;
    if (streaming_) {
      if (!failed_) boost::asio::write(stream_.socket(), http::make_chunk_last(), ec);
      return;
    }
    // A handler that wrote nothing answers 200 with an empty body, as Go's server does.
    if (!committed_) (void)WriteWhole(200, "", "");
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
Header& HTTPContext::ResponseHeader() { return impl_->response_header_; }
bool HTTPContext::Committed() const { return impl_->committed_; }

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

base::Error HTTPContext::StartStream(int status, std::string_view content_type) {
  return impl_->StartStream(status, content_type);
}

base::Error HTTPContext::WriteChunk(std::string_view data) { return impl_->WriteChunk(data); }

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

class HTTPServer::State : public std::enable_shared_from_this<HTTPServer::State> {
 public:
  State(base::Context ctx, std::string n, ServeLimits l)
      : base_ctx(std::move(ctx)), name(std::move(n)), limits(l) {}

  struct Conn {
    std::unique_ptr<ConnStream> stream;
    std::string remote;
    // Waiting for a request's head, and since when. Each request's task sets them without the
    // server's lock, setting first and then reading `shutting`, while Shutdown sets `shutting`
    // first and then reads them: one of the two always sees the other.
    std::atomic<bool> idle{true};
    std::atomic<std::chrono::steady_clock::rep> idle_since{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::shared_ptr<HangupWatcher::Watch> watch = std::make_shared<HangupWatcher::Watch>();
  };

  base::Context base_ctx;
  const std::string name;
  const ServeLimits limits;
  std::vector<FrameworkMiddleware> middleware;
  std::vector<RouteEntry> routes;
  // The chains of requests that no route serves, built with the routes'.
  FrameworkHandler not_found, not_allowed;
  std::unique_ptr<HangupWatcher> watcher;

  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> shutting{false};  // set under m
  platform::Listener* listener = nullptr;
  std::list<std::shared_ptr<Conn>> conns;
  std::list<base::Task> tasks;
  size_t running = 0;
  std::chrono::steady_clock::time_point limit_logged{};
  // Connection tasks wait in accept together, a few at a time, and the kernel hands each
  // connection to one of them: the task that accepts a connection serves it itself, so that
  // no hand-over between threads lies on the way of a request, and no other task wakes for
  // it. Only a task that leaves nobody waiting in accept gives a parked task a turn, or
  // starts a new one when none is parked. A task outlives its connection for a while to take
  // a later turn (starting a thread costs more than serving a short request); every
  // connection still has a task of its own while it runs.
  std::condition_variable turn_cv;  // parked tasks wait here for a turn
  size_t accepters = 0;             // tasks in accept, or given a turn to go there
  size_t parked = 0;                // parked tasks not yet given a turn
  size_t turns = 0;                 // turns given to parked tasks, not yet taken
  bool accept_ended = false;        // accepting failed for good
  size_t room_waiters = 0;          // tasks waiting in MakeRoom
  bool making_room = false;         // one of them has closed a connection and waits for it
  base::Error serve_err;            // why accepting ended

  // Wraps every route, and the answers for unknown paths and methods, in the server's
  // middleware once, before the first request.
  void BuildChains() {
    auto wrap = [&](FrameworkHandler h) {
      for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(h);
      return h;
    };
    for (auto& route : routes) route.chain = wrap(route.handler);
    not_found = wrap([](HTTPContext&) { return base::Error(std::make_shared<FrameworkError>(404)); });
    not_allowed = wrap([](HTTPContext&) { return base::Error(std::make_shared<FrameworkError>(405)); });
  }

  // Runs counted in `accepters`: accepts, serves, then accepts again or parks.
  void RunConnTask() {
    platform::AcceptBackoff backoff;
    for (;;) {
      auto accepted = listener->Accept();
      std::shared_ptr<Conn> conn;
      {
        std::unique_lock lock(m);
        if (shutting || accept_ended) return LeaveAccept();
        if (!accepted.ok()) {
          if (!platform::IsTransientAcceptError(accepted.error())) {
            Log().Errorf("%s: accepting connections failed, the server stops: %v", name, accepted.error());
            accept_ended = true;
            serve_err = accepted.error();
            // Wakes the other tasks waiting in accept; a listener that failed serves no more.
            listener->Close().IgnoreError();
            return LeaveAccept();
          }
          const auto pause = backoff.Next();
          Log().Warnf("%s: accepting a connection failed, retrying in %v: %v", name,
                      std::chrono::duration_cast<base::Duration>(pause), accepted.error());
          // Not on turn_cv, whose single wake-ups are meant for parked tasks.
          cv.wait_for(lock, pause, [&] { return shutting.load(); });
          continue;
        }
        backoff.Reset();
        // Still counted while it waits for room: at the limit accepting pauses.
        MakeRoom(lock);
        if (shutting) return LeaveAccept();
        if (--accepters == 0) {
          if (accept_ended) cv.notify_all();
          else PassTurn();
        }
        conn = std::make_shared<Conn>();
        conn->remote = (*accepted)->RemoteAddr();
        conn->stream = std::make_unique<ConnStream>(base::Context::Background(), std::move(*accepted));
        conns.push_back(conn);
        ++running;
      }
      if (watcher) watcher->Add(conn->stream->socket().fd(), conn->watch);
      ServeOne(conn);
      if (watcher) watcher->Remove(conn->watch);
      conn.reset();  // closes it
      std::unique_lock lock(m);
      if (shutting || accept_ended) return;
      if (accepters < kAccepters) {
        ++accepters;
        continue;
      }
      ++parked;
      {
        base::WaitState state("idle");
        turn_cv.wait_for(lock, kIdleTaskLifetime, [&] { return turns > 0 || shutting; });
      }
      if (turns == 0) {
        --parked;
        return;
      }
      --turns;
      if (shutting || accept_ended) return LeaveAccept();
    }
  }

  // With m held, before a new connection joins: at the limit, closes the connection that
  // has waited longest for a request, or waits until one ends when none waits.
  void MakeRoom(std::unique_lock<std::mutex>& lock) {
    // A place that frees up goes to the tasks already waiting for one.
    if (conns.size() < limits.maxConns && room_waiters == 0) return;
    // One task makes room at a time: two that picked the same connection to close would
    // wait for one place between them.
    ++room_waiters;
    cv.wait(lock, [&] { return !making_room || shutting; });
    making_room = true;
    // Each connection that ends wakes this; one that others took the place of is made
    // up for by closing the next.
    while (conns.size() >= limits.maxConns && !shutting) {
      auto now = std::chrono::steady_clock::now();
      std::shared_ptr<Conn> oldest;
      for (const auto& c : conns) {
        if (c->idle && (!oldest || c->idle_since.load() < oldest->idle_since.load())) oldest = c;
      }
      if (now - limit_logged >= kLimitLogEvery) {
        limit_logged = now;
        Log().Warnf("%s: %d connections, the most it serves at once: %s", name, conns.size(),
                    oldest ? "closing the ones that wait longest for a request" : "accepting waits until one ends");
      }
      if (oldest) oldest->stream->Interrupt();
      oldest.reset();  // its task closes it
      cv.wait(lock);
    }
    making_room = false;
    // The next one waits on the same variable.
    if (--room_waiters > 0) cv.notify_all();
  }

  // With m held: one more task goes to accept, a parked one or a new one.
  void PassTurn() {
    ++accepters;
    if (parked > 0) {
      --parked;
      ++turns;
      turn_cv.notify_one();
      return;
    }
    // Tasks that have ended are joined here, so that a long-lived server keeps no
    // finished ones around.
    tasks.remove_if([](const base::Task& t) { return t.Finished(); });
    tasks.emplace_back("ipc connection", [st = shared_from_this()] { st->RunConnTask(); });
  }

  // With m held: a task counted in `accepters` stops accepting; Serve returns once none is
  // left, since the listener is in use until then.
  void LeaveAccept() {
    if (--accepters == 0) cv.notify_all();
  }

  void ServeOne(const std::shared_ptr<Conn>& conn) {
    // Also when a handler's failure escapes: Shutdown waits for `running` to drop. The
    // connection ends when its task drops it right after: nothing else holds it by then, and
    // a shutdown before the close would only wake the hang-up watcher for nothing.
    struct Done {
      State* st;
      const std::shared_ptr<Conn>& conn;
      ~Done() {
        std::lock_guard lock(st->m);
        st->conns.remove(conn);
        --st->running;
        // Serve waits on the same variable all the while: only a shutdown or a new
        // connection at the limit waits for this.
        if (st->shutting || st->room_waiters > 0) st->cv.notify_all();
      }
    } done{this, conn};
    ServeConn(conn);
  }

  const FrameworkHandler& Route(HTTPContext::Impl& impl) {
    thread_local std::vector<std::string_view> path;
    SplitPath(impl.path_, path);
    const RouteEntry* best = nullptr;
    uint64_t best_rank = 0;
    bool path_known = false;
    for (const auto& route : routes) {
      uint64_t rank;
      if (!MatchRoute(route, path, &rank)) continue;
      path_known = true;
      if (route.method != impl.method_) continue;
      if (best == nullptr || rank < best_rank) {
        best = &route;
        best_rank = rank;
      }
    }
    if (best == nullptr) return path_known ? not_allowed : not_found;
    for (size_t i = 0; i < path.size(); ++i) {
      const auto& seg = best->segments[i];
      if (!seg.empty() && seg.front() == ':') impl.params_[seg.substr(1)] = std::string(path[i]);
    }
    impl.route_path_ = best->pattern;
    return best->chain;
  }

  // The framework's error handler for an error that reached it uncommitted.
  static void HandleError(HTTPContext& c, const base::Error& err) {
    if (c.Committed()) return;
    if (auto* fe = base::As<FrameworkError>(err)) {
      (void)c.JSON(fe->code, MessageJSON(fe->message));
      return;
    }
    (void)c.JSON(500, MessageJSON(ReasonOf(500)));
  }

  void ServeConn(const std::shared_ptr<Conn>& conn) {
    auto& sock = conn->stream->socket();
    boost::beast::flat_buffer buffer;
    // The library reads into what the buffer has room for, at least 512 bytes: a head with
    // the caller's stack in it took two reads from an empty buffer.
    buffer.reserve(kFirstReadBytes);
    // Requests derive from a context of their connection rather than from the server's
    // own: each request registers with its parent, and a parent shared by every
    // connection would make all of them queue on its lock twice per request.
    auto [conn_ctx, end_conn] = base::WithCancel(base_ctx);
    base::ScopedCancel conn_done(std::move(end_conn));
    const bool timed = limits.headTimeout.count() > 0;
    for (bool first = true;; first = false) {
      RequestParser parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxRequestBody);
      boost::beast::error_code ec;
      // The first head counts from the accept, later ones from their first byte: a client may
      // keep a connection idle in its pool (the connection cap bounds those), not trickle a head.
      if (!first && buffer.size() == 0) {
        buffer.commit(sock.read_some(buffer.prepare(kFirstReadBytes), ec));
        if (ec) return;
      }
      if (timed) sock.SetReadDeadline(std::chrono::steady_clock::now() + limits.headTimeout);
      http::read_header(sock, buffer, parser, ec);
      sock.SetReadDeadline({});
      if (ec) {
        std::string_view answer = httpclient::BadRequestAnswer(ec);
        if (!answer.empty()) boost::asio::write(sock, boost::asio::buffer(answer.data(), answer.size()), ec);
        return;
      }
      conn->idle = false;
      if (shutting) return;
      if (base::EqualFold(parser.req.header.Get("Expect"), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(sock, cont, ec);
        if (ec) return;
      }
      http::read(sock, buffer, parser, ec);
      if (ec) {
        if (ec == http::error::body_limit) {
          std::string_view answer = httpclient::BadRequestAnswer(ec);
          boost::asio::write(sock, boost::asio::buffer(answer.data(), answer.size()), ec);
        }
        return;
      }
      Request& req = parser.req;
      auto [req_ctx, cancel] = base::WithCancelCause(conn_ctx);
      HTTPContext::Impl impl(*conn->stream, req, req_ctx, conn->remote);
      impl.keep_alive_ = req.keep_alive && !shutting;
      HTTPContext c(&impl);
      const FrameworkHandler& handler = Route(impl);
      conn->watch->Begin(cancel);
      if (auto err = handler(c)) HandleError(c, err);
      conn->watch->End();
      impl.Finish();
      cancel(base::ErrCanceled);
      if (!impl.keep_alive_ || impl.streaming_ || impl.failed_) return;
      conn->idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
      conn->idle = true;
      if (shutting) return;
    }
  }
};

HTTPServer::HTTPServer(base::Context base_ctx, std::string name, ServeLimits limits)
    : state_(std::make_shared<State>(std::move(base_ctx), std::move(name), limits)) {}

HTTPServer::~HTTPServer() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  (void)Shutdown(ctx);
}

void HTTPServer::Use(FrameworkMiddleware mw) { state_->middleware.push_back(std::move(mw)); }

void HTTPServer::Add(std::string method, std::string pattern, FrameworkHandler handler,
                     std::vector<FrameworkMiddleware> middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  auto segments = base::Split(pattern.empty() ? "/" : pattern, "/");
  state_->routes.push_back({std::move(method), std::move(pattern), std::move(segments), std::move(handler), {}});
}

base::Error HTTPServer::Serve(platform::Listener& listener) {
  auto st = state_;
  std::unique_lock lock(st->m);
  if (st->shutting) return ErrServerClosed;
  if (!st->watcher) {
    st->BuildChains();
    st->watcher = std::make_unique<HangupWatcher>();
  }
  st->listener = &listener;
  st->accept_ended = false;
  st->serve_err = {};
  st->PassTurn();
  // The listener stays in use until every task in accept has let go of it.
  st->cv.wait(lock, [&] { return st->accepters == 0; });
  st->listener = nullptr;
  return st->shutting && !st->accept_ended ? ErrServerClosed : st->serve_err;
}

base::Error HTTPServer::Shutdown(const base::Context& ctx) {
  auto st = state_;
  std::unique_lock lock(st->m);
  st->shutting = true;
  st->turn_cv.notify_all();
  st->cv.notify_all();
  if (st->listener != nullptr) st->listener->Close().IgnoreError();
  for (auto& conn : st->conns) {
    if (conn->idle) conn->stream->Interrupt();
  }
  base::Error result;
  auto stop_watch = base::AfterFunc(ctx, [st] {
    std::lock_guard l(st->m);
    st->cv.notify_all();
  });
  st->cv.wait(lock, [&] { return st->running == 0 || ctx.IsDone(); });
  if (st->running > 0) {
    result = ctx.Err();
    for (auto& conn : st->conns) conn->stream->Interrupt();
    st->cv.wait(lock, [&] { return st->running == 0; });
  }
  auto tasks = std::move(st->tasks);
  lock.unlock();
  stop_watch();
  tasks.clear();  // joins
  // No connection is left to watch.
  lock.lock();
  auto watcher = std::move(st->watcher);
  lock.unlock();
  watcher.reset();
  return result;
}

}  // namespace norvak::ipc
