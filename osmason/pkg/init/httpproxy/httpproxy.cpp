/*
 * Relays TCP clients of two ports in the services namespace to named host services. startHTTPProxy
 * opens both ports before it returns, so a busy port fails the start; the function it hands back
 * then starts one forward per listener. Each forward accepts from the event loop and gives every
 * client to a task in a group of its own, which dials the service and streams between the two
 * connections. The two forwards share only a small locked record of how each ended, and the last
 * to end calls finish.
 */
#include "osmason/pkg/init/httpproxy/httpproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/proxy.h"
#include "osmason/pkg/common/socket/socket.h"
#include "platform/conn.h"
#include "platform/netconn/accept_loop.h"

namespace norvak::osmason::init::httpproxy {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("httpproxy");
  return l;
}

constexpr std::string_view kUnreachable =
    "HTTP/1.0 500 Unable to connect to HTTP proxy inside Norvak Desktop\r\nConnection: close\r\n\r\n";
// The text is sent as it stands, without the terminating NUL, so an edit of it must change this
// count too.
static_assert(kUnreachable.size() == 89);

}  // namespace

ServiceDialer GuestSocketDialer(std::string dir) {
  // Captured by copy, so the dialer can outlive this call. With dir "/run/x", the service
  // "hubproxy" is dialed at "/run/x/hubproxy.sock".
  return [dir](const base::Context& ctx, const std::string& service) {
    return common::socket::DialUnixContext(ctx, dir + "/" + service + ".sock");
  };
}

base::Result<std::unique_ptr<netconn::Listener>> ListenTCPReusePort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listening on port %d: %w", port, base::Errno(errno));
  int one = 1;
  // Only the port's sharing depends on it; a kernel without it still listens.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("listening on port %d: %w",
                        port, base::Errorf("listen tcp 0.0.0.0:%d: bind: %w", port, base::Errno(e)));
  }
  auto pl = std::make_unique<netconn::SocketListener>(fd, base::Sprintf("0.0.0.0:%d", port), nullptr, "");
  return std::unique_ptr<netconn::Listener>(std::move(pl));
}

void forward::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  // Shared by both callbacks below: one adds clients, the other stops them.
  auto clients = std::make_shared<base::TaskGroup>(ctx);
  // The loop watches the listener: the proxy costs no thread while no client uses it.
  netconn::StartAcceptEach(
      ctx, *listener,
      [this, clients](std::unique_ptr<netconn::Conn> c) {
        std::shared_ptr<netconn::Conn> client = std::move(c);
        clients->Go("proxy client", [this, client](const base::Context& c) { one(c, client); });
        return true;
      },
      [this, clients, finish = std::move(finish)](base::Error err) {
        listener->Close().IgnoreError();  // closed already when the proxy stopped; else the accepting failed
        // The client tasks use this forward, so they are stopped before finish, after which its
        // owner may let it go.
        clients->Stop();
        if (err) return finish(base::Errorf("accepting connection on %s: %w", listener->Addr().String(), err));
        finish({});
      });
}

// Dials before reading anything from the client, so the fixed answer goes out whatever the client
// asked. A failed write of that answer is only logged, as the connection is closed next anyway.
void forward::one(const base::Context& ctx, std::shared_ptr<netconn::Conn> client) {
  auto remote = dial(ctx, service);
  if (!remote.ok()) {
    log().Infof("unable to connect to %s", service);
    if (auto w = client->Write(kUnreachable.data(), kUnreachable.size()); !w.ok()) {
      log().Infof("writing error message to client: %s", w.error());
    }
    client->Close().IgnoreError();
    return;
  }
  log().Infof("%s -> %s: streaming", client->LocalAddr().String(), service);
  ::norvak::socketforward::ProxyStream(ctx, *client, **remote);
}

// Gives both listeners or neither: when the second port fails, the first is closed again. A socket
// stays in the network namespace it was created in, so the listeners keep serving there after the
// call has left it.
base::Result<Listeners> getHTTPProxyListeners(const network::ServicesNamespace& ns, int hub_port, int http_port) {
  return network::inServicesNamespace(ns, [&]() -> base::Result<Listeners> {
    auto hub = ListenTCPReusePort(hub_port);
    if (!hub.ok()) return base::Errorf("listening on :%d: %w", hub_port, hub.error());
    log().Infof("listening on TCP port %d for internal Norvak Hub proxy", hub_port);
    auto http = ListenTCPReusePort(http_port);
    if (!http.ok()) {
      (*hub)->Close().IgnoreError();
      return base::Errorf("listening on :%d: %w", http_port, http.error());
    }
    log().Infof("listening on TCP port %d for internal HTTP proxy", http_port);
    return Listeners{std::move(*hub), std::move(*http)};
  });
}

services::InitResult startHTTPProxy(const base::Context&, const network::ServicesNamespace& ns, ServiceDialer dial) {
  auto ls = getHTTPProxyListeners(ns);
  if (!ls.ok()) return {nullptr, ls.error()};
  // Start keeps only a raw pointer to its forward; the shared pointers captured below keep both
  // alive.
  auto hub = std::make_shared<forward>(forward{ls->hub, "hubproxy", dial});
  auto http = std::make_shared<forward>(forward{ls->http, "http-proxy-restricted", dial});
  return {nullptr, {}, [hub, http](const base::Context& ctx, services::FinishFunc finish) {
            // Side by side: one failing forward leaves the other serving; the task ends once both have.
            struct both {
              std::mutex m;
              int left = 2;
              base::Error hub, http;
            };
            auto b = std::make_shared<both>();
            auto ended = [b, hub, http, finish](base::Error both::*which, base::Error err) {
              base::Error out;
              {
                std::lock_guard lock(b->m);
                (*b).*which = std::move(err);
                // If the hub fails first, left goes from 2 to 1 and nothing is reported; when the
                // other ends, left reaches 0 and the hub's error is passed on. If both failed, the
                // hub's error wins.
                if (--b->left != 0) return;
                out = b->hub ? b->hub : b->http;
              }
              // Called after the lock is released, so finish never runs under it.
              finish(std::move(out));
            };
            hub->Start(ctx, [ended](base::Error err) { ended(&both::hub, std::move(err)); });
            http->Start(ctx, [ended](base::Error err) { ended(&both::http, std::move(err)); });
          }};
}

}  // namespace norvak::osmason::init::httpproxy
