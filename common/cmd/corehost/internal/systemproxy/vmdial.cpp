#include "common/cmd/corehost/internal/systemproxy/vmdial.h"

#include <sys/socket.h>

#include "base/format.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/dial.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/pkg/netutil/address.h"

namespace norvak::corehost::systemproxy {
namespace {

constexpr int kProxyPort = 3128;

// One end for the VM's connection, the other handed to the proxy server.
base::Result<std::pair<std::unique_ptr<netconn::Conn>, std::unique_ptr<netconn::Conn>>> pair(const std::string& name) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Errno(errno);
  netconn::Addr a{"inprocess", name}, b{"inprocess", "httpproxy"};
  return std::pair<std::unique_ptr<netconn::Conn>, std::unique_ptr<netconn::Conn>>(
      std::make_unique<netconn::FdConn>(fds[0], a, b), std::make_unique<netconn::FdConn>(fds[1], b, a));
}

}  // namespace

vmAddresses currentVMAddresses(const Settings& s) {
  netutil::AddressParser p{s.NetworkType, s.TunnelryCIDR, s.OverrideProxyHTTP, s.OverrideProxyHTTPS};
  auto text = [](const base::Result<netutil::IPv4>& ip) { return ip.ok() ? netutil::String(*ip) : std::string(); };
  return {text(p.HTTPIP()), text(p.HostIP()), text(p.InferenceIP())};
}

vmDialer::kind vmDialer::classify(const std::string& ip, int port) {
  vmAddresses a = currentVMAddresses(m_->lastSettings());
  if ((!a.inferenceIP.empty() && ip == a.inferenceIP) || ip == netutil::IPv6Inference) return kind::refused;
  if (!a.httpIP.empty() && ip == a.httpIP && port == kProxyPort) return kind::proxy;
  if (!m_->isTransparentPort(port)) return kind::plain;
  if (port == 80 && m_->containersHaveProxyFor("http")) return kind::transparentHTTP;
  if (port == 443 && m_->containersHaveProxyFor("https")) return kind::transparentHTTPS;
  if (m_->containersHaveProxyFor("tcp")) return kind::transparentTCP;
  return kind::plain;
}

bool vmDialer::intercepts(const std::string& ip, int port) { return classify(ip, port) != kind::plain; }

base::Result<std::unique_ptr<netconn::Conn>> vmDialer::DialTCP(const base::Context& ctx, const std::string& ip,
                                                               int port) {
  kind k = classify(ip, port);
  if (k == kind::refused) return base::Error::New("inference engines not supported on this platform");
  vmAddresses a = currentVMAddresses(m_->lastSettings());
  std::string target = ip, name = ip;
  if ((!a.hostIP.empty() && ip == a.hostIP) || ip == netutil::IPv6Host) {
    target = ip == netutil::IPv6Host ? "::1" : "127.0.0.1";
    name = std::string(kHostInternalName);
  }
  if (k == kind::plain) return dialAddress(ctx, joinHostPort(target, std::to_string(port)));
  if (k == kind::transparentTCP) {
    return s_.openTunnelThroughProxy(ctx, "tcp", target, port, name, "TCP " + joinHostPort(ip, std::to_string(port)));
  }
  auto ends = pair(joinHostPort(ip, std::to_string(port)));
  if (!ends.ok()) return ends.error();
  // The VM's engine reaches the proxy here, under the registry allow-list; intercepted plain
  // HTTP of containers is not restricted.
  if (k == kind::transparentHTTPS) {
    std::shared_ptr<netconn::Conn> end(std::move(ends->second));
    Server* server = &s_;
    base::ProcessTasks().Go("transparent https", [server, ctx, end, target, port](const base::Context&) {
      auto owned = std::make_unique<::norvak::netconn::PassThroughConn>(end);
      if (base::Error err = server->tunnelTransparentHTTPS(ctx, std::move(owned), target, port)) {
        Log().Infof("transparent HTTPS proxy: %s", err);
      }
      end->Close().IgnoreError();  // the tunnel's outcome is logged above
    });
    return std::move(ends->first);
  }
  s_.HandOver(ctx, clientContainer, k == kind::proxy, std::move(ends->second));
  return std::move(ends->first);
}

}  // namespace norvak::corehost::systemproxy
