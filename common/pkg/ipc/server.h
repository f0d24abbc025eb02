// The IPC server: routes with interceptors, server-wide interceptors, the built-in
// diagnostic routes ("/ping", "/", "/debug/stacks"), event streams, recovery from a
// handler's unrecoverable failure and orderly shutdown when the context of Run ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "common/pkg/ipc/identity.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/ipc/session.h"
#include "platform/conn.h"

namespace norvak::ipc {

enum class Method : int { GET = 0, POST = 1, PUT = 2, DELETE = 3, HEAD = 4, CONNECT = 5 };
// "GET" ... "CONNECT"; "UNKNOWN" for any other value.
std::string MethodString(Method m);

using HandlerFunc = std::function<base::Error(Session&)>;
using InterceptorFunc = std::function<HandlerFunc(HandlerFunc)>;

struct Route {
  norvak::ipc::Method Method = norvak::ipc::Method::GET;
  // The router's pattern; ":name" marks a path parameter.
  std::string Path;
  HandlerFunc Func;
  // Applied in list order, the first outermost.
  std::vector<InterceptorFunc> Middleware;
};

class Server;

// A route group.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::vector<Route> Routes() = 0;
};

// A route group that also serves event streams.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void RegisterStreams(Server& server) = 0;
};

// The handler of one event stream path (served without interceptors or sessions).
class EventStreamHandler {
 public:
  virtual ~EventStreamHandler() = default;
  virtual base::Error Stream(HTTPContext& c) = 0;
  // Ends every open connection of the stream.
  virtual void Shutdown() = 0;
};

struct PingResponse {
  int64_t ServerTime = 0;
};
BOOST_DESCRIBE_STRUCT(PingResponse, (), (ServerTime))
NORVAK_TAGS(PingResponse, {"ServerTime", R"(json:"serverTime")"})

using PanicHandler = std::function<void(const base::Error& failure, const std::string& stack)>;

class Server {
 public:
  Server(std::string name, std::string component);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& ID() const { return common_.id; }
  const std::string& Name() const { return common_.name; }

  void LogFilter(const std::vector<std::string>& paths);
  void LogSkipPayload(const std::vector<std::string>& paths);

  void GET(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware = {});
  void POST(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware = {});
  void PUT(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware = {});
  void DELETE(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware = {});
  void HEAD(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware = {});
  void CONNECT(const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware = {});

  // In deny-all mode a route without interceptors stops the program (a panic-level log).
  void RegisterRoutes(const std::vector<Route>& routes);
  void RegisterHandlers(const std::vector<Handler*>& handlers);
  void Use(std::vector<InterceptorFunc> interceptors);
  void DenyAllOnRoutesWithoutMiddleware();
  // The interceptors that admit callers to the built-in routes ("/ping", "/" and the stacks
  // route). In deny-all mode the built-in routes refuse every caller (403) until these
  // are set.
  void SetBuiltinRouteInterceptors(std::vector<InterceptorFunc> interceptors);
  void AddPanicHandler(PanicHandler handler);
  // Serves `handler` as GET on `path` (the registration point of the line-delimited
  // event streams).
  void RegisterEventStream(const std::string& path, std::shared_ptr<EventStreamHandler> handler);
  // The stream handler served at `path`, registered from `make` on first use.
  std::shared_ptr<EventStreamHandler> EventStream(const std::string& path,
                                                  const std::function<std::shared_ptr<EventStreamHandler>()>& make);
  std::vector<Route> Routes() const { return routes_; }

  // Serves the listener until the context ends. An error means the server stopped on its
  // own (the listener failed for good): an owner that cannot live without it must end too.
  // `limits` default to those of a server facing only the user's own processes.
  base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits = {});
  // Serves as Run does from the process's event loop, holding no thread, and returns at once.
  // `finish` is called once, after the server has shut down: with nothing at the context's
  // end, with the failure when the listener failed for good or the address is served already.
  // The listener and this server live until then; the listener is closed by then.
  void Start(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits,
             std::function<void(base::Error)> finish);
  // Serves as Start does, but only "/ping" at first: for a server opened before its route groups
  // exist, whose callers may learn early that it lives. Every other request waits until Ready,
  // which serves the routes and event streams registered by then; one still waiting when the
  // server stops is answered 503. The server-wide interceptors, log filters and built-in
  // interceptors are set before Open.
  void Open(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits,
            std::function<void(base::Error)> finish);
  // Once, after the last registration: the server opened by Open serves everything.
  void Ready();

 private:
  void serve(const base::Context& ctx, netconn::SocketListener& listener, ServeLimits limits,
             std::function<void(base::Error)> finish, bool early);
  void addStreams(HTTPServer& http);
  // Adds the route routes_[i] to http, a built-in one with its interceptors.
  void addRoute(HTTPServer& http, size_t i);
  void Add(Method m, const std::string& path, HandlerFunc h, std::vector<InterceptorFunc> middleware);
  FrameworkHandler WrapHandlerFunc(const std::string& method, const std::string& path, HandlerFunc h);
  FrameworkMiddleware WrapInterceptor(InterceptorFunc interceptor);
  FrameworkMiddleware Recovery();
  void RegisterBuiltins();

  Common common_;
  std::mutex m_;  // guards panic_handlers_, opened_ and a whole RegisterHandlers call
  std::mutex stream_m_;
  std::map<std::string, std::shared_ptr<EventStreamHandler>> stream_handlers_;
  std::vector<PanicHandler> panic_handlers_;
  std::vector<Route> routes_;
  std::vector<InterceptorFunc> middleware_;
  bool deny_all_ = false;
  bool builtin_interceptors_set_ = false;
  std::vector<InterceptorFunc> builtin_interceptors_;
  // The server Open started, until Ready.
  std::shared_ptr<HTTPServer> opened_;
};

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& component);

// Switches the whole program's IPC into shutting-down mode (once): event streams end and
// the client's ping-and-retry stops.
void ShutDown();
bool IsShuttingDown();
// Done once ShutDown has been called (the shutdown signal every stream handler watches).
const base::Context& ShutdownSignal();

// Whether the WSL 2 engine mode is set, for the whole program; false at start.
bool WSL2Mode();
void SetWSL2Mode(bool on);

}  // namespace norvak::ipc
