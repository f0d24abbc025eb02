#include "osmason/pkg/kindling/porthandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "platform/netconn/nodelay.h"

namespace norvak::osmason::kindling {
namespace {

namespace libproxy = ::norvak::socketforward::libproxy;

logger::ComponentLogger log() { return logger::ComponentLogger(logger::ProcessLogger()); }

// A connected UDP socket: a forward half-closes its target when the client's side ends,
// which for datagrams would only make later replies fail.
class udpConn : public netconn::FdConn {
 public:
  using FdConn::FdConn;
  base::Error CloseWrite() override { return {}; }
};

// The thread's current network namespace, switched to `target` for the life of the scope.
class NetnsScope {
 public:
  NetnsScope(int home, int target) : home_(home) {
    if (setns(target, CLONE_NEWNET) != 0) err_ = base::Wrap(base::Errno(errno), "switching to target netns");
  }
  ~NetnsScope() {
    // A thread left in the engine namespace would open the distribution's listeners there.
    if (!err_ && setns(home_, CLONE_NEWNET) != 0) std::abort();
  }
  const base::Error& err() const { return err_; }

 private:
  int home_;
  base::Error err_;
};

base::Result<std::unique_ptr<netconn::Conn>> dial(const libproxy::Destination& d) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (d.IP.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(d.Port);
    std::memcpy(&sin->sin_addr, d.IP.data(), 4);
    len = sizeof *sin;
  } else if (d.IP.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(d.Port);
    std::memcpy(&sin6->sin6_addr, d.IP.data(), 16);
    len = sizeof *sin6;
  } else {
    return base::Errorf("invalid IP address of %d bytes", static_cast<int>(d.IP.size()));
  }
  const bool udp = d.Proto == libproxy::ProtoUDP;
  int fd = socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(base::Errno(errno), "socket");
  int rc;
  do rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    return base::Wrap(base::Errno(err), base::Sprintf("dial %s %s", udp ? "udp" : "tcp", d.String()));
  }
  if (!udp) netconn::SetNoDelay(fd);
  const std::string network = udp ? "udp" : "tcp";
  netconn::Addr remote{network, d.String()};
  if (udp) return std::unique_ptr<netconn::Conn>(std::make_unique<udpConn>(fd, netconn::Addr{network, ""}, remote));
  return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::FdConn>(fd, netconn::Addr{network, ""}, remote));
}

// The uniform error answer {"message": text}.
base::Error answerMessage(ipc::HTTPContext& c, int status, const std::string& text) {
  auto msg = base::json::Marshal(text);
  return c.JSON(status, base::Sprintf(R"({"message":%s})", msg.ok() ? *msg : "\"\""));
}

// Decodes the body into out; false once a refusal has been answered.
template <typename T>
bool decode(ipc::HTTPContext& c, T& out) {
  if (auto err = base::json::Unmarshal(c.Body(), out)) {
    answerMessage(c, 400, err.Message()).IgnoreError();
    return false;
  }
  return true;
}

}  // namespace

base::Result<forwarder::RemoteDialer> newNetnsForwarder(int netnsFd) {
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return base::Wrap(base::Errno(errno), "get current netns");
  auto homeFd = std::shared_ptr<int>(new int(home), [](int* fd) {
    close(*fd);
    delete fd;
  });
  return forwarder::RemoteDialer([homeFd, netnsFd](const libproxy::Destination& d)
                                     -> base::Result<std::unique_ptr<netconn::Conn>> {
    if (d.Proto != libproxy::ProtoTCP && d.Proto != libproxy::ProtoUDP) return base::Error::New("unsupported protocol");
    NetnsScope in(*homeFd, netnsFd);
    if (in.err()) return in.err();
    return dial(d);
  });
}

PortHandler::PortHandler(forwarder::RemoteDialer dialer)
    : forwarder_(std::move(dialer)),
      ctx_([this] {
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        cancel_ = cancel;
        return c;
      }()),
      server_(ctx_, "kindling port handler") {
  server_.Add("PUT", "/forwards/expose", [this](ipc::HTTPContext& c) -> base::Error {
    PortForward pf;
    if (!decode(c, pf)) return {};
    auto err = forwarder_.Expose(base::Context::Background(), pf);
    if (!err) return c.NoContent(200);
    log().Warnf("failed to expose port: %s", err);
    if (auto* e = base::As<forwarder::ExposeError>(err)) return answerMessage(c, 400, e->Message());
    return err;
  });
  server_.Add("DELETE", "/forwards/unexpose", [this](ipc::HTTPContext& c) -> base::Error {
    PortForward pf;
    if (!decode(c, pf)) return {};
    if (auto err = forwarder_.Unexpose(base::Context::Background(), pf)) return err;
    return c.NoContent(200);
  });
  server_.Add("GET", "/forwards/list", [this](ipc::HTTPContext& c) -> base::Error {
    auto list = forwarder_.ListExposed(c.Context());
    if (!list.ok()) return list.error();
    if (list->empty()) return c.JSON(200, "null");
    auto body = base::json::Marshal(*list);
    if (!body.ok()) return body.error();
    return c.JSON(200, *body);
  });
  server_.Add("GET", "/forwards/dump", [](ipc::HTTPContext& c) -> base::Error {
    // The forwarder keeps no state worth dumping: an empty text answer.
    return c.Blob(200, "text/plain", "");
  });
}

PortHandler::~PortHandler() { Close(); }

void PortHandler::Start(std::unique_ptr<netconn::SocketListener> listener) {
  listener_ = std::move(listener);
  serve_ = base::Task("kindling port handler", [this] {
    if (auto err = server_.Serve(*listener_); err && !base::Is(err, ipc::ErrServerClosed)) {
      log().Errorf("serving the port handler: %v", err);
    }
  });
}

void PortHandler::Close() {
  if (cancel_) cancel_();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  server_.Shutdown(ctx).IgnoreError();
  cancel();
  serve_.Join();
}

base::Error runPortHandler(const base::Context& ctx, const base::CancelFunc& portsRestored, int netnsFd,
                           PortHandlerOptions o, std::unique_ptr<PortHandler>* kept) {
  const std::string path = o.SocketDir + "/" + kPortHandlerSocket;
  std::error_code ec;
  std::filesystem::create_directories(o.SocketDir, ec);
  // Only root in the distribution publishes ports: the socket is not open to every user.
  auto listener = platform::ListenUnix(path, 0600, nullptr);
  if (!listener.ok()) return base::Wrap(listener.error(), "listening on " + path);
  if (!o.Dialer) {
    auto dialer = newNetnsForwarder(netnsFd);
    if (!dialer.ok()) return base::Wrap(dialer.error(), "create netns forwarder");
    o.Dialer = *dialer;
  }
  *kept = std::make_unique<PortHandler>(o.Dialer);
  PortHandler& handler = **kept;
  handler.Start(std::move(*listener));

  log().Info("Restoring existing exposed ports from the host");
  std::vector<PortForward> ports;
  {
    auto [sctx, span] = telemetry::NamedSpan(ctx, "kindling.tunnelryConnect");
    for (;;) {
      auto list = o.ListPorts(sctx);
      if (list.ok()) {
        ports = *list;
        break;
      }
      if (ctx.IsDone()) break;
      log().Infof("tunnelry forwarder server not ready yet: %s, retrying in 300ms", list.error());
      if (ctx.WaitFor(o.RetryDelay)) break;
    }
    span.End();
  }
  if (ctx.IsDone()) return ctx.Err();
  for (const PortForward& p : ports) {
    log().Infof("Exposing port %v/%s", p.InPort, p.Proto);
    if (auto err = handler.Forwarder().Expose(base::Context::Background(), p)) {
      log().Warnf("failed to expose port %v/%s: %s", p.InPort, p.Proto, err);
    }
  }
  portsRestored();
  ctx.Wait();
  handler.Close();
  return {};
}

ExposedPortsLister BackendPortsLister(const std::string& hostServicesDir) {
  // The list is asked before the forwarder's session has made the backend's socket, and the
  // cross-distribution server waits for it.
  std::shared_ptr<backend::Client> client =
      common::backendclient::NewAwaitingPublish("kindling", hostServicesDir + "/backend.sock");
  return [client](const base::Context& ctx) { return client->ListExposed(ctx); };
}

}  // namespace norvak::osmason::kindling
