// corehost's HTTP forward proxy: one request per client connection, routed by the proxy
// manager, reaching its destination directly, through a SOCKS5 proxy or through an HTTP(S)
// upstream proxy. Every way in (listeners, in-process pairs) ends in `handle`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/systemproxy/dial.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/pkg/httpclient/header.h"
#include "platform/netconn/conn.h"
#include "platform/netconn/conn_server.h"
#include "common/pkg/socketforward/proxy.h"

namespace norvak::corehost::systemproxy {

using Conn = netconn::Conn;

// The routing function: requester, scheme, "X-NorvakDesktop-Host", host, port.
using RouteFunc = std::function<base::Result<route>(client from, std::string_view scheme, std::string_view xHost,
                                                    std::string_view host, int port)>;

// Asks the user for new credentials of an upstream proxy; returns once they answered.
class reauthenticator {
 public:
  virtual ~reauthenticator() = default;
  virtual base::Error reauthenticate(const base::Context& ctx, const std::string& proxyURL) = 0;
};

// A VM service served on a host pipe (the part the proxy reads).
struct VMService {
  std::string Host;
  std::string Vm;
  bool TrafficIsUserActivity = false;
};

// A VM service's answer from the resource saver's recording instead of the service itself.
struct recordedResponse {
  int status = 200;
  ::norvak::httpclient::Header header;
  std::string body;
};
// True when it answered `req` into `out`.
using CacheHook = std::function<bool(const proxyRequest& req, recordedResponse& out)>;

// The bounds on what a client may hold us to.
struct Limits {
  // Time to send a whole request head; a silent client is dropped after it.
  base::Duration headTimeout = std::chrono::seconds(60);
  // Largest request head.
  uint32_t headLimit = 64 * 1024;
  // A chunked request body is held in memory to be sent on with a length: up to this, then 413.
  // A body of known length up to this is held too, so that it can be sent again after the
  // upstream proxy asked for credentials; a longer one is streamed.
  size_t bodyLimit = 8 * 1024 * 1024;
};

class inProgressRequest;

// A route refused the connection; the text is the route's reason.
class ErrRejected : public base::ErrorImpl {
 public:
  explicit ErrRejected(std::string why) : Why(std::move(why)) {}
  std::string Message() const override { return Why; }
  static base::Error make(std::string why);
  std::string Why;
};

class Server {
 public:
  std::shared_ptr<reauthenticator> r;
  RouteFunc route;
  // Whether NTLM and Negotiate challenges of upstream proxies are answered.
  std::function<bool()> windowsAuth;
  std::function<std::string()> getHTTPIP;
  // The registry allow-list test of restricted requests; none: everything is allowed.
  std::function<base::Error(std::string_view host)> applyRAMPolicy;
  // Dials a VM service (through the socket forwarder); none: VM-routed requests get 502.
  std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&, const VMService&)> dialVM;
  Limits limits;

  // Counters and the stopping signal anew (the first shared client does this).
  void Reset();
  // Ends the in-process requests of the shared transport at once.
  void Shutdown();

  base::Error Serve(const base::Context& ctx, netconn::Listener& l);
  base::Error ServeRestricted(const base::Context& ctx, netconn::Listener& l);
  // The first VM service served sets the activity sink and the cache hook for all.
  base::Error ServeForVM(const base::Context& ctx, netconn::Listener& l, VMService service,
                         std::shared_ptr<::norvak::socketforward::OnUserActivity> activity = nullptr,
                         CacheHook cache = nullptr);
  // Serves one request of a connection in place of the proxy's own handling (the registry
  // front's); the connection ends after it.
  using Handler = std::function<base::Error(const base::Context&, inProgressRequest&)>;
  base::Error serve(const base::Context& ctx, netconn::Listener& l, client from, bool restricted,
                    Handler handler = nullptr);
  // Serve and its kin from the event loop, holding no thread: serving begins at once, and
  // finish is called once it has stopped (ctx ended, or the listener failed).
  using Finish = std::function<void(base::Error)>;
  void Start(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, Finish finish);
  void StartRestricted(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, Finish finish);
  void StartForVM(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, VMService service, Finish finish,
                  std::shared_ptr<::norvak::socketforward::OnUserActivity> activity = nullptr,
                  CacheHook cache = nullptr);
  void start(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, client from, bool restricted,
             Finish finish, Handler handler = nullptr);

  // An in-process entry: runs the request on `c` in a task of its own, until it ends, ctx
  // ends or the proxy stops.
  void HandOver(const base::Context& ctx, client from, bool restricted, std::unique_ptr<Conn> c);

  std::unique_ptr<inProgressRequest> newInProgressRequest(std::unique_ptr<Conn> c);

  // A container's TLS connection to ip:port, routed by the server name of its hello.
  base::Error tunnelTransparentHTTPS(const base::Context& ctx, std::unique_ptr<Conn> c, const std::string& ip,
                                     int port);
  // A connection to ip:port as the route for `host` says ("https" or "tcp").
  base::Result<std::unique_ptr<Conn>> openTunnelThroughProxy(const base::Context& ctx, std::string_view scheme,
                                                             const std::string& ip, int port, const std::string& host,
                                                             const std::string& desc);
  // Relays the connection to ip:port directly.
  base::Error proxyToIP(const base::Context& ctx, Conn& c, const std::string& ip, int port);
  int64_t InProgress();
  std::optional<VMService> vmService(const std::string& listenerAddr);
  std::shared_ptr<::norvak::socketforward::OnUserActivity> idleMonitor();
  CacheHook idleMonitorCache();

 private:
  friend class inProgressRequest;
  std::atomic<int64_t> nextID_{0};
  std::mutex numInProgressM_;
  int64_t numInProgress_ = 0;
  base::Context stopping_ = base::Context::Background();
  base::CancelFunc stop_;
  std::mutex vmM_;
  std::map<std::string, VMService> vmServices_;
  // Not owned: the process-wide server outlives the backend whose monitor it hears of, and
  // must not keep it (and what it holds, down to the socket forwarder's listeners) past exit.
  std::weak_ptr<::norvak::socketforward::OnUserActivity> idleMonitor_;
  CacheHook idleMonitorCache_;
  void setVMService(const std::string& addr, VMService service,
                    std::shared_ptr<::norvak::socketforward::OnUserActivity> activity, CacheHook cache);
  // Serves the in-process requests; last, so that it stops (cutting what still runs) while
  // everything its requests use still stands.
  netconn::ConnServer inProcess_{"httpproxy in-process", netconn::ServeLimits{{}, SIZE_MAX}, {}};
};

class inProgressRequest {
 public:
  inProgressRequest(Server* s, int64_t id, std::unique_ptr<Conn> c);
  ~inProgressRequest();

  base::Error handle(const base::Context& ctx);
  base::Error readRequest();
  std::string RequestInfo() const;
  void replyErr(int code, const base::Error& err);
  void replyOK();
  void Close();
  // The client hung up (or shut its sending side down); called from the connection's watch.
  void HungUp();

  Server* s;
  int64_t id;
  client from = clientUndefined;
  std::string method;
  base::URL url;
  std::string target;  // the request line's target as sent
  int protoMinor = 1;
  ::norvak::httpclient::Header header;
  std::string hostHeader;
  std::string xHost;
  std::string host;
  int port = 0;
  // The body: held whole, or streamed from the client when `bodyStreamed` says how long it is.
  std::string body;
  std::optional<uint64_t> bodyStreamed;
  std::unique_ptr<Conn> c;
  // Bytes read past the head, served first by whoever reads `c` next.
  std::string buffered;
  bool restricted = false;
  std::atomic<int64_t> numTransferred{0};
  base::Error err;
  std::atomic<bool> clientClosed{false};
  base::Time created;
  std::string listenerAddr;
  // Told as the request becomes a relay, which lasts until either end ends it.
  std::function<void()> relaying;

 private:
  friend class Server;
  base::Error readBody();
  void unbuffer();
  base::Error handleConnect(const base::Context& ctx);
  base::Error handleOther(const base::Context& ctx);
  base::Error handleHTTPS(const base::Context& ctx);
  // The route of the request, or none once a refusal or failure was replied.
  std::optional<route> routeOrReply(bool tunnel);
  // After an upstream round trip: true to route again (the upstream changed its scheme, or
  // the user entered credentials), false once a refusal was replied, none for anything else.
  std::optional<bool> afterAuthRequired(const base::Context& ctx, const dialResult& d);
  // New credentials for the upstream proxy, until the prompt ends or the client hangs up.
  base::Error askForCredentials(const base::Context& ctx, const std::string& proxy);
  // Relays between the client and a destination until both directions end.
  void relay(const base::Context& ctx, Conn& dest);
  // Writes the request on to a direct or SOCKS destination.
  base::Error writeOther(Conn& dest);
  // A recorded answer as an HTTP/1.1 response, then the end of what the client gets.
  base::Error writeRecorded(const recordedResponse& r);
  proxyRequest makeForwardedRequest(bool absolute) const;
  bool chunked_ = false;
  uint64_t contentLength_ = 0;
  std::string targetAddr() const;
  bool closed_ = false;
  std::mutex hangupM_;
  bool hungUp_ = false;
  // Ends the wait for the user's credentials (under hangupM_).
  base::CancelFunc promptCancel_;
};

// A connection whose first reads come from bytes already taken off it.
class peekedConn : public ::norvak::netconn::PassThroughConn {
 public:
  peekedConn(std::unique_ptr<Conn> conn, std::string peeked);
  base::Result<size_t> Read(void* buf, size_t n) override;
  Conn* Unwrapped() override;
  Conn* inner() { return inner_; }

 private:
  std::string peeked_;
  size_t at_ = 0;
  Conn* inner_;
};

// The process's proxy server.
Server& DefaultServer();

}  // namespace norvak::corehost::systemproxy
