// The HTTP/1.1 server of the engine API proxy. Unlike the IPC server it streams request bodies
// (image loads, build contexts), lets a handler flush partial answers (log follows, progress
// and event streams) and hands the client's connection over for raw upgrades (attach, exec,
// build sessions). One task per connection; requests on a connection are served in turn.
// Clients are held to the limits below, so that neither idle, slow nor malformed ones keep
// threads, descriptors or memory from the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/httpclient/header.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/netconn/conn.h"
#include "platform/netconn/conn_server.h"

namespace norvak::proxy {

using httpclient::Body;
using httpclient::Header;
// A connection that can also be half-closed.
using ConnWriteCloser = netconn::Conn;

struct Request {
  std::string Method;
  // The target as the client sent it ("/v1.43/containers/json?all=1").
  std::string RequestURI;
  // The decoded path and the raw query (without "?").
  std::string Path;
  std::string RawQuery;
  std::string Host;
  httpclient::Header Header;
  // Never null; empty when the request has none.
  httpclient::Body Body;
  // -1 when the client did not announce it (chunked).
  int64_t ContentLength = 0;
  // The client asked to close the connection after this request.
  bool Close = false;
  // 0 for an HTTP/1.0 request, which is answered in HTTP/1.0 framing (never chunked).
  int ProtoMinor = 1;
  // Ends when the server stops: what a request must finish for a client that has left keeps to it.
  base::Context Ctx = base::Context::Background();
  // Ends as Ctx does, and also when the client hangs up while the request is served (the
  // server's own watch of the connection sees it).
  base::Context ClientCtx = base::Context::Background();
  // The client's socket, for POLLRDHUP only (never read or written through it); -1 if none.
  int PeerFd = -1;
};

// What a handler gets after taking over the client's connection.
struct Hijacked {
  std::unique_ptr<ConnWriteCloser> conn;
  // Bytes the server had read from the client beyond the request.
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header of the answer; changes after WriteHeader have no effect.
  virtual httpclient::Header& header() = 0;
  // Sends nothing yet: the status line and headers leave with the first flush. Without a
  // Content-Length from the handler, a body goes out chunked (to an HTTP/1.0 client: up to
  // the connection's end).
  virtual void WriteHeader(int code) = 0;
  virtual base::Error Write(const char* data, size_t n) = 0;
  virtual base::Error Flush() = 0;
  // Sends what is pending as the answer's last bytes, with the end of a chunked body, so that a
  // body held whole reaches the client in one write before the handler's own wrap-up. Nothing
  // may be written after it. A writer that cannot end its body early only flushes.
  virtual base::Error EndBody() { return Flush(); }
  // Takes the connection over; the server forgets it. Fails once an answer has begun.
  virtual base::Result<Hijacked> Hijack() = 0;
  // Ends the answer abnormally: the connection closes without the end of the body.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// What Serve returns once Close has been called.
inline const base::Error ErrServerClosed = base::Error::New("http: Server closed");

// What a server grants its clients.
struct ServerLimits {
  // How long a client may take to send a request's head, from the moment the server waits
  // for it (so the idle time of a kept-alive connection counts); zero for no limit.
  std::chrono::milliseconds headTimeout{10000};
  // Connections served at once. At the limit the connection that has waited longest for a
  // head is closed for the new one; when none waits, accepting pauses until one ends.
  size_t maxConns = 512;
};

// Serves HTTP/1.1 on listeners until they close or the server's context ends.
class Server {
 public:
  explicit Server(Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener fails for good or Close, and closes it then; connections
  // still served are left to Close. Failures that pass (out of descriptors or memory) are
  // logged and retried after a growing pause.
  base::Error Serve(const base::Context& ctx, netconn::Listener& listener);
  // Accepts from the event loop as Serve does, but returns at once and leaves the listener open
  // to its owner; `ended` hears of a failure of the listener that does not pass, not of Close.
  void Accept(netconn::Listener& listener, std::function<void(const base::Error&)> ended);
  // Stops every Serve, cuts open connections and waits for them to end. Idempotent.
  void Close();
  // Serves one connection on the calling task until it ends.
  void ServeOne(std::unique_ptr<netconn::Conn> conn);

 private:
  class Conn;

  Handler handler_;
  const ServerLimits limits_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<netconn::ConnServer> conns_;
};

// The text of a status code ("Not Found"), "status code N" when unknown.
std::string StatusTextOr(int code);

}  // namespace norvak::proxy
