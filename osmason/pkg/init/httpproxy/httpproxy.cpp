#include "osmason/pkg/init/httpproxy/httpproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/accept_each.h"
#include "common/pkg/socketforward/proxy.h"
#include "osmason/pkg/common/socket/socket.h"
#include "platform/conn.h"

namespace norvak::osmason::init::httpproxy {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("httpproxy");
  return l;
}

constexpr std::string_view kUnreachable =
    "HTTP/1.0 500 Unable to connect to HTTP proxy inside Norvak Desktop\r\nConnection: close\r\n\r\n";
static_assert(kUnreachable.size() == 89);

}  // namespace

ServiceDialer GuestSocketDialer(std::string dir) {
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
    int e = errno;
    ::close(fd);
    return base::Errorf("listening on port %d: %w",
                        port, base::Errorf("listen tcp 0.0.0.0:%d: bind: %w", port, base::Errno(e)));
  }
  auto pl = std::make_unique<platform::Listener>(fd, base::Sprintf("0.0.0.0:%d", port), nullptr, "");
  return std::unique_ptr<netconn::Listener>(std::make_unique<platform::PlatformListener>(std::move(pl), "tcp"));
}

base::Error forward::Run(const base::Context& parent) {
  auto [g, cancel] = base::WithCancel(parent);
  base::ScopedCancel release(cancel);
  auto closer = base::AfterFuncScoped(g, [this] { listener->Close().IgnoreError(); });
  base::TaskGroup clients;
  // The loop watches the listener: the proxy costs no thread while no client uses it.
  base::Error err = netconn::AcceptEach(g, *listener, [&, g = g](std::shared_ptr<netconn::Conn> client) {
    clients.Go("proxy client", [this, g, client](const base::Context&) { one(g, client); });
    return true;
  });
  closer.Stop();
  listener->Close().IgnoreError();  // closed already when the proxy stopped; else the accepting failed
  clients.Stop();
  if (err) return base::Errorf("accepting connection on %s: %w", listener->Addr().String(), err);
  return {};
}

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
  auto hub = std::make_shared<forward>(forward{ls->hub, "hubproxy", dial});
  auto http = std::make_shared<forward>(forward{ls->http, "http-proxy-restricted", dial});
  return {[hub, http](const base::Context& ctx) -> base::Error {
            // Side by side: one failing forward leaves the other serving.
            base::Error hub_err, http_err;
            {
              base::Task a("hub proxy", [&] { hub_err = hub->Run(ctx); });
              base::Task b("http proxy", [&] { http_err = http->Run(ctx); });
            }
            return hub_err ? hub_err : http_err;
          },
          {}};
}

}  // namespace norvak::osmason::init::httpproxy
