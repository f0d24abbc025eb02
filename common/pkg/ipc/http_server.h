// The HTTP server framework under the IPC server: connections served through the one
// connection path of the HTTP servers (netconn's ConnServer), a router with ":name" parameters, middleware, JSON answers and graceful
// shutdown. The IPC server (server.h) builds one instance per Run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/ipc/transport.h"
#include "platform/netconn/conn_server.h"
#include "platform/conn.h"

namespace norvak::ipc {

// The rest of a streamed answer, written from the event loop once its handler has returned: an
// open stream holds no thread while it waits for something to send or for its reader.
class LoopStream {
 public:
  // What the stream's owner supplies; called one at a time, on workers of the pool.
  struct Source {
    // The next piece to send as one chunk, or nothing when none waits now (Wake asks again).
    // Setting *end (with nothing) ends the answer with its last chunk. Short, never blocking.
    std::function<std::optional<std::string>(bool* end)> next;
    // Once, when the stream has ended: empty after its last chunk, else the failure of a write
    // (the answer then ends without it). The connection closes once it has returned.
    std::function<void(const base::Error&)> ended;
  };
  virtual ~LoopStream() = default;
  // Asks the source again (from any thread; short, never blocking).
  virtual void Wake() = 0;
  // Wake for a caller that holds no lock the source takes (a publisher fanning one event out to
  // many streams): when no writer runs, what the source has is sent on the calling thread as
  // far as the socket takes it at once, sparing a hand-off to the loop per event. A full
  // socket, the answer's end or a failure is left to the loop as after Wake.
  virtual void WakeHere() { Wake(); }
};

// Reads a streamed body chunk by chunk: bytes read, or ErrEOF at the end.
using Reader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// One request and its answer as handlers see them (the framework's request object).
class HTTPContext {
 public:
  class Impl;
  explicit HTTPContext(Impl* impl) : impl_(impl) {}

  // ---- the request ----
  const std::string& Method() const;
  // The request target as sent ("/containers/x?all=1").
  const std::string& RequestURI() const;
  // The unescaped path of the target.
  const std::string& Path() const;
  const std::string& RemoteAddr() const;
  const Header& RequestHeader() const;
  const std::string& Body() const;
  // The route's pattern ("/containers/:id"), empty when no route matched.
  const std::string& RoutePath() const;
  std::string Param(std::string_view name) const;
  const std::map<std::string, std::string>& Params() const;
  std::string QueryParam(std::string_view name) const;
  std::map<std::string, std::vector<std::string>> QueryParams() const;
  // Ends when the server's context ends or the request is done.
  const base::Context& Context() const;
  // Replaces the request's context for the steps after the caller (one derived from Context(),
  // carrying values they read).
  void SetContext(base::Context ctx);
  // Names the pattern of a request no route matched, for the steps after the caller (a
  // catch-all's "/prefix/*").
  void SetRoutePath(std::string pattern);
  // Replaces a path parameter's value for the steps after the caller.
  void SetParam(const std::string& name, std::string value);

  // ---- the answer ----
  Header& ResponseHeader();
  // Whether the status line has been written.
  bool Committed() const;
  // The answer's status once committed (0 before), and the bytes of body sent so far: what a
  // request log line reports.
  int ResponseStatus() const;
  uint64_t ResponseSize() const;
  // `json` and a line feed, as Go's JSON encoder writes them, content type "application/json".
  base::Error JSON(int status, std::string_view json);
  base::Error Blob(int status, std::string_view content_type, std::string_view body);
  // Text as "text/plain; charset=UTF-8".
  base::Error String(int status, std::string_view text);
  base::Error NoContent(int status);
  // When a streamed answer's head leaves: at once, or with the first piece of its body (a
  // stream whose status line says that its first event has come).
  enum class Head { kNow, kWithFirstChunk };
  // Starts an answer of unknown length (chunked).
  base::Error StartStream(int status, std::string_view content_type, Head head = Head::kNow);
  // Sends a piece of a streamed answer at once.
  base::Error WriteChunk(std::string_view data);
  // Hands the rest of a streamed answer (started with StartStream) to the event loop and asks
  // the source at once: the handler then returns, and the connection stays with the stream until
  // the source ends it or the server cuts it. The request's context lives on with the stream and
  // ends as it would have: when the client hangs up (ErrClientGone) or the server stops.
  base::Result<std::shared_ptr<LoopStream>> StreamFromLoop(LoopStream::Source source);

  // The verbose form used when a handler fails ("%+v" of the request object).
  std::string String() const;

 private:
  Impl* impl_;
};

// A framework handler and middleware; an error returned uncommitted becomes an answer of the
// framework's error handler.
using FrameworkHandler = std::function<base::Error(HTTPContext&)>;
using FrameworkMiddleware = std::function<FrameworkHandler(FrameworkHandler)>;

// The framework's own error for requests no route serves ("code=404, message=Not Found").
class FrameworkError : public base::ErrorImpl {
 public:
  explicit FrameworkError(int code);
  std::string Message() const override;
  int code;
  // The status's reason phrase ("Not Found").
  std::string message;
};

// Ends Serve after Shutdown.
extern const base::Error ErrServerClosed;
// The cause of a request context that ended because its client hung up.
extern const base::Error ErrClientGone;

// What one run of a server grants its clients.
using ServeLimits = netconn::ServeLimits;

// The head limit of servers that face callers other than the user's own processes.
inline constexpr std::chrono::milliseconds kUntrustedHeadTimeout{10000};

class HTTPServer {
 public:
  // Every request context derives from `base_ctx`; `name` goes into the server's log lines.
  explicit HTTPServer(base::Context base_ctx, std::string name = "http", ServeLimits limits = {});
  ~HTTPServer();

  // Middleware around every request, routed or not; the first added is outermost.
  void Use(FrameworkMiddleware mw);
  // A route; its middleware applies in list order, the first outermost. Routes are added before
  // the accepting starts, or while the server is held.
  void Add(std::string method, std::string pattern, FrameworkHandler handler,
           std::vector<FrameworkMiddleware> middleware = {});
  // Called before the accepting starts: until Release, only the routes added by then serve at
  // once. A request for any other waits for the release and is then routed over every route, so
  // a route added meanwhile serves it and none is answered 404 for being early; one still
  // waiting when the server shuts down is answered 503.
  void Hold();
  void Release();

  // Accepts and serves until Shutdown (ErrServerClosed) or a listener failure. Failures
  // that pass (out of descriptors or memory) are logged and retried after a growing pause.
  base::Error Serve(netconn::SocketListener& listener);
  // Accepts as Serve does from the event loop, but returns at once; `ended` hears (on a worker)
  // of a listener failure, never of Shutdown. The listener must stay open until Shutdown.
  void Accept(netconn::SocketListener& listener, std::function<void(const base::Error&)> ended);
  // Stops accepting, closes idle connections, waits for running requests until `ctx` ends,
  // then cuts the rest. Returns the context's error when requests had to be cut.
  base::Error Shutdown(const base::Context& ctx);

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace norvak::ipc
