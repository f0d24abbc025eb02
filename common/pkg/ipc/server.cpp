/*
 * Fills a route table, middleware and event streams, then serves them over HTTP on a socket
 * listener until a context ends or serving fails. Registration only records entries; serve, or
 * Ready after Open, turns them into HTTP routes, so it belongs before that point. Each handler
 * call gets its own Session, and an exception thrown on the way is caught by Recovery. The end
 * runs once, in a fixed order: streams, HTTP server, listener, address, finish. Beside the servers
 * stand two process-wide states: the shutting-down flag with its signal, and the table that
 * refuses a second server on one address.
 */
#include "common/pkg/ipc/server.h"

#include "base/loop.h"

#include "common/pkg/telemetry/trace.h"

#include <atomic>

#include "base/channel.h"
#include "base/json_any.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/stack.h"
#include "base/task.h"
#include "base/time.h"

namespace norvak::ipc {

namespace {

// The built-in routes come first in every server's table.
constexpr size_t kBuiltinRoutes = 3;
constexpr size_t kStacksBytes = 1 << 20;
constexpr size_t kPanicStackBytes = 4096;

struct ShutdownState {
  std::atomic<int> flag{0};
  std::pair<base::Context, base::CancelFunc> signal = base::WithCancel(base::Context::Background());
};

// Built on first use and never destroyed, so tasks still running at program exit can read it and
// ShutdownSignal's reference stays valid.
ShutdownState& Shutting() {
  static base::NoDestructor<ShutdownState> state;
  return *state;
}

// The servers running in this program, by listener address.
struct RunningServers {
  std::mutex m;
  std::map<std::string, std::string> by_addr;
};

RunningServers& Running() {
  static base::NoDestructor<RunningServers> running;
  return *running;
}

// Falls back to an empty JSON object, so a panic's 500 answer still has a well-formed body.
std::string MessageBodyJSON(const std::string& message) {
  auto body = base::json::Marshal(HttpMessageBody{message});
  return body.ok() ? *body : "{}";
}

}  // namespace

std::string MethodString(Method m) {
  switch (m) {
    case Method::GET: return "GET";
    case Method::POST: return "POST";
    case Method::PUT: return "PUT";
    case Method::DELETE: return "DELETE";
    case Method::HEAD: return "HEAD";
    case Method::CONNECT: return "CONNECT";
  }
  return "UNKNOWN";
}

// Only the first call logs and cancels. The flag is set before the signal fires, so whoever the
// signal wakes already sees IsShuttingDown() as true.
void ShutDown() {
  auto& s = Shutting();
  int expected = 0;
  if (!s.flag.compare_exchange_strong(expected, 1)) return;
  Log().Info("set ipc in shutting mode state");
  s.signal.second();
}

bool IsShuttingDown() { return Shutting().flag.load() != 0; }

const base::Context& ShutdownSignal() { return Shutting().signal.first; }

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& component) {
  return std::make_unique<Server>(name, component);
}

Server::Server(std::string name, std::string component) {
  common_.id = GetID();
  common_.name = common_.id + "-" + name;
  common_.component = std::move(component);
  RegisterBuiltins();
}

// The order matters: "/ping" must stay at index 0, the one route serve adds for Open, and these
// three must fill indexes 0 to 2, which addRoute treats as built-in. The constructor calls this so
// that nothing gets in ahead of them.
void Server::RegisterBuiltins() {
  GET("/ping", [](Session& s) { return s.JsonResponse(PingResponse{base::UnixNano(base::Now())}); });
  GET("/", [this](Session& s) {
    base::json::Any list = base::json::Any::array();
    // The table is read at each request, so routes registered after the constructor are listed
    // too; event streams live in stream_handlers_ and are not.
    for (const auto& r : routes_) list.push_back({{"Method", MethodString(r.Method)}, {"Path", r.Path}});
    return s.JsonResponse(list);
  });
  GET(std::string(kStacksPath), [](Session& s) {
    std::string dump = base::AllStacksText(kStacksBytes);
    // The key's presence decides, not its value: "?pretty=0" also gives the parsed form.
    if (s.Context().QueryParams().count("pretty") != 0) return s.JsonResponse(base::ParseStacks(dump));
    return s.JsonResponse(dump);
  });
}

// Replaces the earlier set rather than adding to it. WrapHandlerFunc looks up the path as
// registered, at each request.
void Server::LogFilter(const std::vector<std::string>& paths) {
  common_.logFilter = {paths.begin(), paths.end()};
}

void Server::LogSkipPayload(const std::vector<std::string>& paths) {
  common_.logSkipPayload = {paths.begin(), paths.end()};
}

void Server::Add(Method m, const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware) {
  Log().Debugf("%s : registering %s %s", common_.name, MethodString(m), path);
  routes_.push_back({m, path, std::move(h), std::move(middleware)});
}

void Server::GET(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> mw) {
  Add(Method::GET, path, std::move(h), std::move(mw));
}
void Server::POST(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> mw) {
  Add(Method::POST, path, std::move(h), std::move(mw));
}
void Server::PUT(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> mw) {
  Add(Method::PUT, path, std::move(h), std::move(mw));
}
void Server::DELETE(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> mw) {
  Add(Method::DELETE, path, std::move(h), std::move(mw));
}
void Server::HEAD(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> mw) {
  Add(Method::HEAD, path, std::move(h), std::move(mw));
}
void Server::CONNECT(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> mw) {
  Add(Method::CONNECT, path, std::move(h), std::move(mw));
}

void Server::RegisterRoutes(const std::vector<Route>& routes) {
  for (const auto& r : routes) {
    // A method value outside 0 to 5 is skipped without a log line, ahead of the middleware check,
    // so it cannot cause the panic below.
    if (static_cast<int>(r.Method) < 0 || static_cast<int>(r.Method) > 5) continue;
    if (deny_all_ && r.Middleware.empty()) {
      // A route group that forgets to say whom it admits stops the program at start-up.
      Log().Panicf("route not allowed for neither host nor VM: %s %s", MethodString(r.Method), r.Path);
    }
    Add(r.Method, r.Path, r.Func, r.Middleware);
  }
}

void Server::RegisterHandlers(const std::vector<Handler*>& handlers) {
  std::lock_guard lock(m_);
  for (auto* h : handlers) {
    RegisterRoutes(h->Routes());
    // Streams are recorded under stream_m_, not m_, so RegisterStreams can call
    // RegisterEventStream while m_ is held here.
    if (auto* sh = dynamic_cast<StreamHandler*>(h)) sh->RegisterStreams(*this);
  }
}

void Server::Use(std::vector<InterceptorFunc> interceptors) {
  for (auto& i : interceptors) middleware_.push_back(std::move(i));
}

// Call it before RegisterRoutes or RegisterHandlers, which check the flag as each route comes in.
// Routes added directly with GET, POST and the like are not checked.
void Server::DenyAllOnRoutesWithoutMiddleware() { deny_all_ = true; }

// The separate flag makes an empty list meaningful: the built-in routes then run with no
// interceptors, even under deny_all_.
void Server::SetBuiltinRouteInterceptors(std::vector<InterceptorFunc> interceptors) {
  builtin_interceptors_ = std::move(interceptors);
  builtin_interceptors_set_ = true;
}

void Server::AddPanicHandler(PanicHandler handler) {
  std::lock_guard lock(m_);
  panic_handlers_.push_back(std::move(handler));
}

// Replaces a handler already at this path, while EventStream keeps the one it finds.
void Server::RegisterEventStream(const std::string& path, std::shared_ptr<EventStreamHandler> handler) {
  std::lock_guard lock(stream_m_);
  Log().Debugf("%s : registering %s %s", common_.name, "EVENTSTREAM", path);
  stream_handlers_[path] = std::move(handler);
}

std::shared_ptr<EventStreamHandler> Server::EventStream(
    const std::string& path, const std::function<std::shared_ptr<EventStreamHandler>()>& make) {
  std::lock_guard lock(stream_m_);
  // Indexing inserts an empty entry for a new path, and that marks it as not made yet. With the
  // lock held across make, concurrent callers for one path get the same handler.
  auto& handler = stream_handlers_[path];
  if (!handler) {
    Log().Debugf("%s : registering %s %s", common_.name, "EVENTSTREAM", path);
    handler = make();
  }
  return handler;
}

FrameworkHandler Server::WrapHandlerFunc(const std::string& method, const std::string& path, HandlerFunc h) {
  return [this, method, path, h = std::move(h)](HTTPContext& c) -> base::Error {
    Session s(common_.logFilter.count(path) != 0, common_.SkipPayload(path), method, path, c, common_);
    if (!telemetry::TracingEnabled()) return s.End(h(s));
    // Continue the caller's trace with a server span around the handler.
    base::Context parent = telemetry::Extract(
        c.Context(), [&c](std::string_view key) { return c.RequestHeader().Get(key); });
    auto [span_ctx, span] =
        telemetry::NamedSpan(parent, base::Sprintf("%s %s", method, path), {.kind = telemetry::SpanKind::Server});
    // Must precede the handler call, so that what the handler does through its session can join
    // this span.
    s.SetTraceContext(span_ctx);
    base::Error err = s.End(h(s));
    telemetry::Error(span, err).IgnoreError();
    span.End();
    return err;
  };
}

// Lifts a Session interceptor to the HTTP layer. Only the HTTPContext goes on to the next step,
// which builds its own Session, so whatever must reach the handler has to travel in that context.
FrameworkMiddleware Server::WrapInterceptor(InterceptorFunc interceptor) {
  return [this, interceptor = std::move(interceptor)](FrameworkHandler next) -> FrameworkHandler {
    // The interceptor wraps the rest of the chain once, when the chains are built; a request
    // only runs it.
    HandlerFunc wrapped = interceptor([next = std::move(next)](Session& session) { return next(session.Context()); });
    return [this, wrapped = std::move(wrapped)](HTTPContext& c) -> base::Error {
      // The two true values stand where WrapHandlerFunc passes its log filter and skip-payload
      // results, so they hold here whatever the path is.
      Session s(true, true, "", "", c, common_);
      return s.End(wrapped(s));
    };
  };
}

FrameworkMiddleware Server::Recovery() {
  return [this](FrameworkHandler next) -> FrameworkHandler {
    return [this, next = std::move(next)](HTTPContext& c) -> base::Error {
      try {
        return next(c);
      } catch (...) {
        base::Panic failure = base::CurrentExceptionAsPanic();
        // The stack of the failing task as it was at the throw: after the unwinding, the
        // current stacks no longer show where it happened.
        std::string stack = failure.stack().substr(0, kPanicStackBytes);
        Log().Errorf("%s\n%s\n%+v", failure.Message(), stack, c.String());
        {
          // m_ is held while the panic handlers run, so failures of parallel requests reach them
          // one at a time.
          std::lock_guard lock(m_);
          for (const auto& h : panic_handlers_) h(failure.error(), stack);
        }
        // The caller learns that the request failed rather than getting an empty success.
        if (!c.Committed()) c.JSON(500, MessageBodyJSON(failure.Message())).IgnoreError();  // logged above
        return {};
      }
    };
  };
}

// Blocks until finish is called. The channel needs its one slot because finish can run inside
// Start, before Recv, when the address is taken; without it TrySend would lose the result and Recv
// would wait on.
base::Error Server::Run(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits) {
  base::Channel<base::Error> finished(1);
  Start(ctx, listener, limits, [&finished](base::Error err) { (void)finished.TrySend(std::move(err)); });
  return *finished.Recv();
}

// Returns while serving goes on. The server and the listener are captured by reference and must
// live until finish is called.
void Server::Start(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits,
                   std::function<void(base::Error)> finish) {
  serve(ctx, listener, limits, std::move(finish), false);
}

void Server::Open(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits,
                  std::function<void(base::Error)> finish) {
  serve(ctx, listener, limits, std::move(finish), true);
}

void Server::Ready() {
  std::shared_ptr<HTTPServer> http;
  {
    std::lock_guard lock(m_);
    // Moving the pointer out makes a second Ready, or one without Open, do nothing.
    http = std::move(opened_);
  }
  if (!http) return;
  addStreams(*http);
  // Starts at 1 because serve already added index 0, "/ping". Release follows once the whole table
  // is in.
  for (size_t i = 1; i < routes_.size(); ++i) addRoute(*http, i);
  http->Release();
}

void Server::addStreams(HTTPServer& http) {
  std::lock_guard lock(stream_m_);
  for (const auto& [path, handler] : stream_handlers_) {
    http.Add("GET", path, [handler](HTTPContext& c) { return handler->Stream(c); });
  }
}

void Server::addRoute(HTTPServer& http, size_t i) {
  const auto& r = routes_[i];
  std::vector<InterceptorFunc> interceptors = r.Middleware;
  // For built-in routes an explicit interceptor list wins over deny_all_, and with neither they
  // stay open. The deny interceptor ignores the handler it wraps, so "/ping" then answers
  // forbidden instead of vanishing.
  if (i < kBuiltinRoutes) {
    if (builtin_interceptors_set_) {
      interceptors = builtin_interceptors_;
    } else if (deny_all_) {
      interceptors = {[path = r.Path](HandlerFunc) -> HandlerFunc {
        return [path](Session& s) { return s.Forbiddenf("route not allowed for neither host nor VM: GET %s", path); };
      }};
    }
  }
  std::vector<FrameworkMiddleware> wrapped;
  for (auto& i2 : interceptors) wrapped.push_back(WrapInterceptor(i2));
  std::string method = MethodString(r.Method);
  http.Add(method, r.Path, WrapHandlerFunc(method, r.Path, r.Func), std::move(wrapped));
}

void Server::serve(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits,
                   std::function<void(base::Error)> finish, bool early) {
  const std::string addr = listener.Address();
  {
    auto& running = Running();
    std::lock_guard lock(running.m);
    if (auto it = running.by_addr.find(addr); it != running.by_addr.end()) {
      // finish runs here with running.m held, so it must not start another server itself.
      finish(base::Errorf("server already running: %s", it->second + " on " + addr));
      return;
    }
    running.by_addr[addr] = common_.name;
  }
  Log().Infof("run %s for component %s on %s", common_.name, common_.component, addr);
  listener.OnRefused([](const base::Error& err) { Log().Warnf("%v", err); });

  auto http = std::make_shared<HTTPServer>(ctx, common_.name, limits);
  http->Use(Recovery());
  for (const auto& mw : middleware_) http->Use(WrapInterceptor(mw));
  if (early) {
    // "/ping" is the first built-in route; the others, the groups' and the streams' come at Ready.
    addRoute(*http, 0);
    // Comes before Accept below, so no connection is taken before the hold is in place.
    http->Hold();
    std::lock_guard lock(m_);
    opened_ = http;
  } else {
    addStreams(*http);
    for (size_t i = 0; i < routes_.size(); ++i) addRoute(*http, i);
  }

  // The shutdown runs once, at the context's end or when serving fails on its own, so that
  // nothing is left behind either way; the server then holds no thread while it serves.
  struct Serving {
    std::atomic<bool> shut{false};
    std::mutex m;
    base::LoopRegistration done;
  };
  auto serving = std::make_shared<Serving>();
  auto shutdown = [this, http, addr, serving, ctx, &listener, finish = std::move(finish)](base::Error failure) {
    // Accept's failure callback and the context's registration can both arrive; the exchange lets
    // one through.
    if (serving->shut.exchange(true)) return;
    // Built on the background context because ctx has usually ended by now and would leave no time
    // for a graceful stop.
    auto [deadline, release] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    Log().Infof("shutting down %s for component %s on %s on context done", common_.name, common_.component, addr);
    {
      std::lock_guard lock(stream_m_);
      // Streams go first, while their connections are still open, so a handler can still queue a
      // last line.
      for (const auto& [path, handler] : stream_handlers_) handler->Shutdown();
    }
    if (auto err = http->Shutdown(deadline)) {
      Log().Warnf("shutting down %s for component %s: %s", common_.name, common_.component, err);
    }
    // Nobody is accepted any more: the address is free for the next server.
    listener.Close().IgnoreError();
    {
      auto& running = Running();
      std::lock_guard lock(running.m);
      // Erased only after the listener is closed, so a new server is not admitted while the old
      // one still holds the address.
      running.by_addr.erase(addr);
    }
    release();
    // A failure counts only while ctx is live: an accept error after ctx ended reaches finish as
    // an empty error.
    if (failure && !ctx.IsDone()) {
      Log().Errorf("%s for component %s on %s stopped serving: %v", common_.name, common_.component, addr, failure);
    } else {
      failure = {};
    }
    // Its callback is this one, or one that returns at once above.
    base::LoopRegistration done;
    {
      std::lock_guard lock(serving->m);
      // Taking the registration out also breaks a ring: serving holds it, and its callback holds
      // serving.
      done = std::move(serving->done);
    }
    done.Reset();
    // Comes last, since the owner may free the server and the listener once it is called.
    finish(failure);
  };
  http->Accept(listener, [shutdown](const base::Error& err) { shutdown(err); });
  // Declared before the lock, so if it is not stored it is dropped after the unlock; a shutdown
  // running from it takes the same mutex.
  auto done = base::EventLoop::Process().WhenDone("ipc server shutdown", ctx, [shutdown] { shutdown({}); });
  std::lock_guard lock(serving->m);
  // A shutdown that ran meanwhile has taken no registration: this one goes now.
  if (!serving->shut) serving->done = std::move(done);
}

namespace {
// Process-wide and off until set; atomic, so threads can read and switch it without a lock.
std::atomic<bool> wsl2Mode{false};
}  // namespace

bool WSL2Mode() { return wsl2Mode.load(); }
void SetWSL2Mode(bool on) { wsl2Mode.store(on); }

}  // namespace norvak::ipc
