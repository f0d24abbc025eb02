#include "common/pkg/ipc/http_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/stack.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "common/pkg/ipc/beast_glue.h"

namespace norvak::ipc {

namespace http = boost::beast::http;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

namespace {

constexpr size_t kMaxRequestBody = 32 << 20;
// How long a connection task waits for another connection before it ends.
constexpr std::chrono::seconds kIdleTaskLifetime{30};

std::string ReasonOf(int code) { return std::string(http::obsolete_reason(static_cast<http::status>(code))); }

// {"message": text} as the error handler writes it.
std::string MessageJSON(const std::string& text) {
  auto data = base::json::Marshal(std::map<std::string, std::string>{{"message", text}});
  return data.ok() ? *data : R"({"message":""})";
}

std::vector<std::string> SplitPath(std::string_view path) {
  return base::Split(path.empty() ? "/" : path, "/");
}

struct RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  FrameworkHandler handler;
};

// Static segments beat parameters, earlier segments weigh more.
std::vector<int> MatchRank(const RouteEntry& route, const std::vector<std::string>& path,
                           std::map<std::string, std::string>* params) {
  if (route.segments.size() != path.size()) return {};
  std::vector<int> rank;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto& seg = route.segments[i];
    if (!seg.empty() && seg.front() == ':') {
      if (params) (*params)[seg.substr(1)] = path[i];
      rank.push_back(1);
    } else if (seg == path[i]) {
      rank.push_back(0);
    } else {
      return {};
    }
  }
  return rank;
}

// Ends the context of a request whose client hangs up while its handler runs, so that long
// handlers (waits, streams that rarely write) stop working for nobody. One thread serves the
// whole process; a connection is watched only while its handler runs.
class HangupWatcher {
 public:
  static HangupWatcher& Get() {
    static auto* watcher = new HangupWatcher();  // lives as long as the process: tasks use it at exit
    return *watcher;
  }

  // Returns the watch's key, or 0 when the connection cannot be watched.
  uint64_t Watch(int fd, std::function<void()> cancel) {
    if (epfd_ < 0) return 0;
    std::lock_guard lock(m_);
    uint64_t key = ++next_;
    epoll_event ev{};
    // RDHUP only: a pipelined next request must not read as a hang-up.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = key;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(key, Entry{fd, std::move(cancel)});
    return key;
  }

  // Stops watching before the handler's connection is reused or closed.
  void Unwatch(uint64_t key) {
    if (key == 0) return;
    std::lock_guard lock(m_);
    auto it = watched_.find(key);
    if (it == watched_.end()) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> cancel;
  };

  HangupWatcher() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 32, -1);
      for (int i = 0; i < n; ++i) {
        std::function<void()> cancel;
        {
          std::lock_guard lock(m_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          cancel = it->second.cancel;
        }
        cancel();
      }
    }
  }

  int epfd_;
  std::mutex m_;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> watched_;
};

}  // namespace

FrameworkError::FrameworkError(int c) : code(c), message(ReasonOf(c)) {}

std::string FrameworkError::Message() const { return "code=" + std::to_string(code) + ", message=" + message; }

// ---- per-request state ----

class HTTPContext::Impl {
 public:
  Impl(ConnStream& stream, http::request<http::string_body>& req, base::Context ctx, std::string remote)
      : stream_(stream), req_(req), ctx_(std::move(ctx)), remote_(std::move(remote)) {
    method_ = std::string(req.method_string());
    uri_ = std::string(req.target());
    auto parsed = base::ParseURL(uri_);
    if (parsed.ok()) {
      path_ = parsed->Path;
      raw_query_ = parsed->RawQuery;
    } else {
      path_ = uri_;
    }
    for (const auto& field : req) request_header_.Add(std::string(field.name_string()), std::string(field.value()));
  }

  ConnStream& stream_;
  http::request<http::string_body>& req_;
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

  base::Error WriteWhole(int status, std::string_view content_type, std::string_view body) {
    if (committed_) return base::Error::New("response already committed");
    committed_ = true;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, values] : response_header_.entries()) {
      for (const auto& v : values) res.insert(k, v);
    }
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.keep_alive(keep_alive_);
    boost::beast::error_code ec;
    if (req_.method() == http::verb::head) {
      http::response<http::empty_body> head{static_cast<http::status>(status), 11};
      head.base() = res.base();
      head.content_length(body.size());
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(stream_.socket(), sr, ec);
    } else {
      res.body() = std::string(body);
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
const std::string& HTTPContext::Body() const { return impl_->req_.body(); }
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
  std::string body(json);
  body += '\n';
  return impl_->WriteWhole(status, "application/json", body);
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
  explicit State(base::Context ctx) : base_ctx(std::move(ctx)) {}

  struct Conn {
    std::unique_ptr<ConnStream> stream;
    std::string remote;
    bool idle = true;
  };

  base::Context base_ctx;
  std::vector<FrameworkMiddleware> middleware;
  std::vector<RouteEntry> routes;

  std::mutex m;
  std::condition_variable cv;
  bool shutting = false;
  platform::Listener* listener = nullptr;
  std::list<std::shared_ptr<Conn>> conns;
  std::list<base::Task> tasks;
  size_t running = 0;
  // Connection tasks take turns at accepting: the task that accepts a connection serves it
  // itself, so that no hand-over between threads lies on the way of a request, and first
  // passes the turn to an idle task, or to a new one when none is idle. A task outlives its
  // connection for a while to take a later turn (starting a thread costs more than serving
  // a short request); every connection still has a task of its own while it runs.
  std::condition_variable turn_cv;  // idle tasks wait here for a turn
  size_t idle = 0;                  // idle tasks not yet given a turn
  size_t turns = 0;                 // turns given to idle tasks, not yet taken
  bool accepting = false;           // a task holds the turn, or is about to take it
  base::Error serve_err;            // why accepting ended

  // Runs with the turn: accepts, serves, then waits idle for another turn.
  void RunConnTask() {
    for (;;) {
      {
        std::lock_guard lock(m);
        if (shutting) return EndTurn(ErrServerClosed);
      }
      auto accepted = listener->Accept(base::Context::Background());
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(m);
        if (shutting) return EndTurn(ErrServerClosed);
        if (!accepted.ok()) return EndTurn(accepted.error());
        conn = std::make_shared<Conn>();
        conn->remote = (*accepted)->RemoteAddr();
        conn->stream = std::make_unique<ConnStream>(base::Context::Background(), std::move(*accepted));
        conns.push_back(conn);
        ++running;
        PassTurn();
      }
      ServeOne(conn);
      conn.reset();  // closes it
      std::unique_lock lock(m);
      ++idle;
      {
        base::WaitState state("idle");
        turn_cv.wait_for(lock, kIdleTaskLifetime, [&] { return turns > 0 || shutting; });
      }
      if (turns == 0) {
        --idle;
        return;
      }
      --turns;
    }
  }

  // With m held.
  void PassTurn() {
    if (idle > 0) {
      --idle;
      ++turns;
      turn_cv.notify_one();
      return;
    }
    // Tasks that have ended are joined here, so that a long-lived server keeps no
    // finished ones around.
    tasks.remove_if([](const base::Task& t) { return t.Finished(); });
    tasks.emplace_back("ipc connection", [st = shared_from_this()] { st->RunConnTask(); });
  }

  // With m held: nobody accepts any more; Serve returns `err`.
  void EndTurn(base::Error err) {
    accepting = false;
    serve_err = std::move(err);
    cv.notify_all();
  }

  void ServeOne(const std::shared_ptr<Conn>& conn) {
    // Also when a handler's failure escapes: Shutdown waits for `running` to drop.
    struct Done {
      State* st;
      const std::shared_ptr<Conn>& conn;
      ~Done() {
        conn->stream->Interrupt();
        std::lock_guard lock(st->m);
        st->conns.remove(conn);
        --st->running;
        st->cv.notify_all();
      }
    } done{this, conn};
    ServeConn(conn);
  }

  FrameworkHandler Route(HTTPContext::Impl& impl) {
    auto path = SplitPath(impl.path_);
    const RouteEntry* best = nullptr;
    std::vector<int> best_rank;
    bool path_known = false;
    for (const auto& route : routes) {
      auto rank = MatchRank(route, path, nullptr);
      if (rank.empty()) continue;
      path_known = true;
      if (route.method != impl.method_) continue;
      if (best == nullptr || rank < best_rank) {
        best = &route;
        best_rank = std::move(rank);
      }
    }
    FrameworkHandler handler;
    if (best != nullptr) {
      MatchRank(*best, path, &impl.params_);
      impl.route_path_ = best->pattern;
      handler = best->handler;
    } else {
      int code = path_known ? 405 : 404;
      handler = [code](HTTPContext&) { return base::Error(std::make_shared<FrameworkError>(code)); };
    }
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
    return handler;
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
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxRequestBody);
      boost::beast::error_code ec;
      http::read_header(sock, buffer, parser, ec);
      if (ec) return;
      {
        std::lock_guard lock(m);
        if (shutting) return;
        conn->idle = false;
      }
      if (base::EqualFold(std::string(parser.get()[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(sock, cont, ec);
        if (ec) return;
      }
      http::read(sock, buffer, parser, ec);
      if (ec) {
        if (ec == http::error::body_limit) {
          http::response<http::string_body> res{http::status::payload_too_large, 11};
          res.keep_alive(false);
          res.prepare_payload();
          http::write(sock, res, ec);
        }
        return;
      }
      auto req = parser.release();
      auto [req_ctx, cancel] = base::WithCancel(base_ctx);
      HTTPContext::Impl impl(*conn->stream, req, req_ctx, conn->remote);
      impl.keep_alive_ = req.keep_alive();
      {
        std::lock_guard lock(m);
        if (shutting) impl.keep_alive_ = false;
      }
      HTTPContext c(&impl);
      auto handler = Route(impl);
      uint64_t watch = HangupWatcher::Get().Watch(sock.fd(), cancel);
      if (auto err = handler(c)) HandleError(c, err);
      HangupWatcher::Get().Unwatch(watch);
      impl.Finish();
      cancel();
      if (!impl.keep_alive_ || impl.streaming_ || impl.failed_) return;
      std::lock_guard lock(m);
      if (shutting) return;
      conn->idle = true;
    }
  }
};

HTTPServer::HTTPServer(base::Context base_ctx) : state_(std::make_shared<State>(std::move(base_ctx))) {}

HTTPServer::~HTTPServer() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  (void)Shutdown(ctx);
}

void HTTPServer::Use(FrameworkMiddleware mw) { state_->middleware.push_back(std::move(mw)); }

void HTTPServer::Add(std::string method, std::string pattern, FrameworkHandler handler,
                     std::vector<FrameworkMiddleware> middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  auto segments = SplitPath(pattern);
  state_->routes.push_back({std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

base::Error HTTPServer::Serve(platform::Listener& listener) {
  auto st = state_;
  std::unique_lock lock(st->m);
  if (st->shutting) return ErrServerClosed;
  st->listener = &listener;
  st->accepting = true;
  st->PassTurn();
  // The listener stays in use until the task with the turn has let go of it.
  st->cv.wait(lock, [&] { return !st->accepting; });
  st->listener = nullptr;
  return st->serve_err;
}

base::Error HTTPServer::Shutdown(const base::Context& ctx) {
  auto st = state_;
  std::unique_lock lock(st->m);
  st->shutting = true;
  st->turn_cv.notify_all();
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
  return result;
}

}  // namespace norvak::ipc
