#include "common/cmd/corehost/internal/config/network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/loop.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/services/services_settings.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/cmd/corehost/internal/systemproxy/vmdial.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "common/pkg/netconn/conn.h"
#include "common/pkg/socketforward/proxy.h"

namespace norvak::corehost::config {
namespace {

namespace svc = ::norvak::services;
using InitFunc = std::function<svc::InitResult(const base::Context&)>;
using LinkStart = void (usernet::Network::*)(const base::Context&, std::shared_ptr<netconn::PlatformListener>,
                                             std::shared_ptr<::norvak::socketforward::VirtualListeners>,
                                             usernet::Network::Finish);

// A link server on a host pipe, served from the event loop: the pipe is open once the task is
// initialised, and closed when serving ends.
InitFunc onPipe(std::shared_ptr<usernet::Network> n, LinkStart start, std::string pipe,
                std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway) {
  return [n, start, pipe = std::move(pipe), gateway](const base::Context& ctx) -> svc::InitResult {
    auto l = svc::ListenUnix(ctx, services::HostPipe(pipe));
    if (!l.ok()) return {{}, l.error()};
    auto listener = std::make_shared<netconn::PlatformListener>(std::move(*l), "unix");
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
                                svc::FinishFunc finish) { n->StartTunnelryForwarded(ctx, l, gateway, std::move(finish)); });
    if (!start.ok()) return {{}, start.error()};
    return {{}, {}, *start};
  };
}

// A DNS-over-gRPC server on a forwarded service, served from the event loop. The server reads
// descriptors, while the VM's connections arrive in process: each one is carried over a socket
// pair whose other end the server gets.
struct dnsServing : std::enable_shared_from_this<dnsServing> {
  std::shared_ptr<::norvak::socketforward::listener> l;
  std::unique_ptr<grpcdns::Serving> grpc;
  base::TaskGroup relays;
  svc::FinishFunc finish;
  std::mutex m;
  base::LoopRegistration accept, end;
  bool stopped = false;

  void acceptWaiting(const base::Context& ctx) {
    while (auto c = l->TryAccept()) {
      if (!c->ok()) {
        // Closed by someone else than this server: the serving ends with it.
        if (!ctx.IsDone()) stop(c->error());
        return;
      }
      int sp[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp) != 0) {
        (**c)->Close().IgnoreError();
        stop(base::Errorf("socketpair: %w", base::Errno(errno)));
        return;
      }
      std::shared_ptr<netconn::Conn> vm = std::move(**c);
      auto near = std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{"unix", "dns relay"}, vm->RemoteAddr());
      relays.Go("dns relay", [vm, near](const base::Context& rctx) {
        ::norvak::socketforward::ProxyStream(rctx, *vm, *near);
      });
      if (auto err = grpc->Add(sp[0])) {
        stop(err);
        return;
      }
    }
  }

  // Once, from the context's end or a failed accept.
  void stop(const base::Error& err) {
    auto self = shared_from_this();  // the end's callback, let go below, may hold the last reference
    base::LoopRegistration a, e;
    {
      std::lock_guard lock(m);
      if (stopped) return;
      stopped = true;
      a = std::move(accept);
      e = std::move(end);
    }
    a.Reset();  // from the accept's own callback it does not wait
    e.Reset();
    relays.Stop();
    grpc->Stop(err);
    l->Close().IgnoreError();
    finish(err);
  }
};

InitFunc dnsServer(std::string service, std::shared_ptr<grpcdns::Server> server) {
  return [service = std::move(service), server](const base::Context&) -> svc::InitResult {
    auto start = svc::ForwardAndStart(service, [server](const base::Context& ctx,
                                                        std::shared_ptr<::norvak::socketforward::listener> l,
                                                        svc::FinishFunc finish) {
      auto st = std::make_shared<dnsServing>();
      st->l = l;
      st->grpc = server->Start();
      st->finish = std::move(finish);
      auto& loop = base::EventLoop::Process();
      std::lock_guard lock(st->m);
      st->accept = loop.WatchFd("dns accept", l->ReadyFd(), base::kLoopReadable,
                                [raw = st.get(), ctx](uint32_t) { raw->acceptWaiting(ctx); });
      // The state lives until its end: the registrations it owns are let go there.
      st->end = loop.WhenDone("dns stop", ctx, [st] { st->stop({}); });
    });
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
      "dns.internal/grpc", std::make_shared<grpcdns::Server>(grpcdns::InternalAnswerer(current), "internal"));
  return parts;
}

}  // namespace norvak::corehost::config
