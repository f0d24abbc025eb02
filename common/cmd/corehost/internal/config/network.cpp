#include "common/cmd/corehost/internal/config/network.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/services/forward_accept.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/services/services_settings.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/cmd/corehost/internal/systemproxy/vmdial.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::config {
namespace {

namespace svc = ::norvak::services;
using InitFunc = std::function<svc::InitResult(const base::Context&)>;
using LinkStart = void (usernet::Network::*)(const base::Context&, std::shared_ptr<netconn::SocketListener>,
                                             std::shared_ptr<::norvak::socketforward::VirtualListeners>,
                                             usernet::Network::Finish);

// A link server on a host pipe, served from the event loop: the pipe is open once the task is
// initialised, and closed when serving ends.
InitFunc onPipe(std::shared_ptr<usernet::Network> n, LinkStart start, std::string pipe,
                std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway) {
  return [n, start, pipe = std::move(pipe), gateway](const base::Context& ctx) -> svc::InitResult {
    auto l = svc::ListenUnix(ctx, services::HostPipe(pipe));
    if (!l.ok()) return {{}, l.error()};
    auto listener = std::shared_ptr<netconn::SocketListener>(std::move(*l));
    return {{}, {}, [n, start, listener, gateway](const base::Context& runCtx, svc::FinishFunc finish) {
              ((*n).*start)(runCtx, listener, gateway, std::move(finish));
            }};
  };
}

// The link server of the VM's own path, the forwarded service "usernet", served from the event
// loop.
InitFunc forwarded(std::shared_ptr<usernet::Network> n,
                   std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway) {
  return [n, gateway](const base::Context&) -> svc::InitResult {
    auto start = svc::ForwardAndStart(
        "usernet", [n, gateway](const base::Context& ctx, std::shared_ptr<::norvak::socketforward::listener> l,
                                svc::FinishFunc finish) { n->StartTunnelryForwarded(ctx, l, gateway, std::move(finish)); },
        usernet::kForwardedLinkBuffer);
    if (!start.ok()) return {{}, start.error()};
    return {{}, {}, *start};
  };
}

// A DNS-over-gRPC server on a forwarded service, served from the event loop. The VM's
// connections arrive as sockets, whose descriptors the server reads itself: a connection that
// waits for its next question holds no thread, here nor in the forwarder's stream.
InitFunc dnsServer(std::string service, std::shared_ptr<grpcdns::Server> server) {
  return [service = std::move(service), server](const base::Context&) -> svc::InitResult {
    auto start = ::norvak::services::ForwardAndAccept(service, [server](const base::Context&) {
      std::shared_ptr<grpcdns::Serving> grpc = server->Start();
      return ::norvak::services::Accepting{
          [grpc](std::unique_ptr<netconn::Conn> c) -> base::Error {
            auto* socket = dynamic_cast<netconn::FdConn*>(c.get());
            const int fd = socket ? ::fcntl(socket->Fd(), F_DUPFD_CLOEXEC, 0) : -1;
            if (fd < 0) {
              c->Close().IgnoreError();
              return base::Errorf("taking a DNS connection's socket: %w", base::Errno(socket ? errno : ENOTSOCK));
            }
            // The connection's own descriptor goes with it; the socket lives on in the copy,
            // which gRPC's event loop reads without blocking.
            c.reset();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            return grpc->Add(fd);
          },
          [grpc](const base::Error& why) {
            grpc->Stop(why);
            return why;
          }};
    }, ::norvak::socketforward::kSocketPair);
    if (!start.ok()) return {{}, start.error()};
    return {{}, {}, *start};
  };
}

grpcdns::Settings dnsSettings(const services::Settings& s) {
  grpcdns::Settings d;
  d.NetworkType = s.NetworkType;
  d.TunnelryCIDR = s.TunnelryCIDR;
  d.OverrideProxyHTTP = s.OverrideProxyHTTP;
  d.OverrideProxyHTTPS = s.OverrideProxyHTTPS;
  d.IPv6Only = s.IPv6Only;
  d.IPv4Only = s.IPv4Only;
  d.Sealcell = s.ContainerIsolation;
  d.EnableInference = s.EnableInference;
  return d;
}

}  // namespace

NetworkParts NewNetwork(const std::shared_ptr<component::Factory>& factory,
                        std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway) {
  auto view = component::NewSettings<usernet::settings>(factory);
  NetworkParts parts;
  // The VM's connections to the proxy's address and the intercepted ports go to the proxy.
  auto vmDial = std::make_shared<systemproxy::vmDialer>(systemproxy::DefaultManager(), systemproxy::DefaultServer());
  usernet::Network::Options options;
  options.interceptTCP = [vmDial](const usernet::IPAddr& ip, uint16_t port) { return vmDial->intercepts(ip.String(), port); };
  options.dialTCP = [vmDial](const base::Context& ctx, const usernet::IPAddr& ip, uint16_t port) {
    return vmDial->DialTCP(ctx, ip.String(), port);
  };
  parts.network = usernet::Network::New([view] { return view->Get(); }, std::move(options));
  auto& n = parts.network;
  parts.tasks["usernet ethernet tunnelry protocol"] =
      onPipe(n, &usernet::Network::StartTunnelry, "norvakEthernetTunnelry", gateway);
  parts.tasks["usernet ethernet"] = onPipe(n, &usernet::Network::StartReceiveFD, "norvakEthernet", gateway);
  parts.tasks["usernet ethernet tunnelry protocol for Win"] = forwarded(n, gateway);
  parts.tasks["usernet ethernet Qemu protocol for Linux"] =
      onPipe(n, &usernet::Network::StartQemu, "norvakEthernetQemu", gateway);

  auto dnsView = component::NewSettings<services::Settings>(factory);
  auto current = [dnsView] { return dnsSettings(dnsView->Get()); };
  parts.tasks["System DNS server"] = dnsServer(
      "dns.system/grpc",
      std::make_shared<grpcdns::Server>(grpcdns::SystemAnswerer(current, grpcdns::ResolverQuery("")), "system"));
  parts.tasks["norvak.internal DNS server"] = dnsServer(
      "dns.internal/grpc", std::make_shared<grpcdns::Server>(grpcdns::InternalAnswerer(current), "internal",
                                                             grpcdns::Answering::kFromMemory));
  return parts;
}

}  // namespace norvak::corehost::config
