#include "common/pkg/tunnelrycontrol/localdialer/localdialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/format.h"
#include "platform/conn.h"

namespace norvak::tunnelrycontrol::localdialer {

namespace {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool v6only = false;
  std::string text;
};

// The socket address of the forward's outer end, refusing an address outside the family.
base::Result<Endpoint> resolve(const backend::ports::PortForward& f, std::string_view network) {
  if (f.OutPort < 0 || f.OutPort > 65535) return base::Errorf("listen %s: invalid port %d", network, f.OutPort);
  Endpoint e;
  auto port = htons(static_cast<uint16_t>(f.OutPort));
  const bool want4 = f.Mode == backend::ports::kIPv4Only;
  const bool want6 = f.Mode == backend::ports::kIPv6Only;
  in_addr a4{};
  in6_addr a6{};
  if (f.OutIp.empty()) {
    if (want4) {
      a4.s_addr = htonl(INADDR_ANY);
    } else {
      a6 = in6addr_any;
      e.v6only = want6;
    }
  } else if (::inet_pton(AF_INET, f.OutIp.c_str(), &a4) == 1) {
    if (want6) return base::Errorf("listen %s %s: address %s: no suitable address", network, f.OutIp, f.OutIp);
  } else if (::inet_pton(AF_INET6, f.OutIp.c_str(), &a6) == 1) {
    if (want4) return base::Errorf("listen %s %s: address %s: no suitable address", network, f.OutIp, f.OutIp);
    e.v6only = true;
  } else {
    return base::Errorf("listen %s: address %s: invalid IP address", network, f.OutIp);
  }
  const bool v4 = f.OutIp.empty() ? want4 : ::inet_pton(AF_INET, f.OutIp.c_str(), &a4) == 1;
  if (v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&e.addr);
    s->sin_family = AF_INET;
    s->sin_port = port;
    s->sin_addr = a4;
    e.len = sizeof(*s);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&e.addr);
    s->sin6_family = AF_INET6;
    s->sin6_port = port;
    s->sin6_addr = a6;
    e.len = sizeof(*s);
  }
  e.text = base::Sprintf("%s:%d", f.OutIp.find(':') != std::string::npos ? "[" + f.OutIp + "]" : f.OutIp, f.OutPort);
  return e;
}

base::Result<int> bindSocket(const backend::ports::PortForward& f, int type, std::string_view network) {
  auto e = resolve(f, network);
  if (!e.ok()) return e.error();
  int fd = ::socket(e->addr.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen %s %s: %w", network, e->text, base::Errno(errno));
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (e->addr.ss_family == AF_INET6) {
    int v6only = e->v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&e->addr), e->len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
    int code = errno;
    ::close(fd);
    return base::Errorf("listen %s %s: bind: %w", network, e->text, base::Errno(code));
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// The address the socket is bound to, as "host:port" with an IPv6 host in brackets.
std::string boundAddress(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  char host[INET6_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, host, sizeof(host));
    return base::Sprintf("%s:%d", host, localPort(fd));
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, host, sizeof(host));
  return base::Sprintf("[%s]:%d", host, localPort(fd));
}

}  // namespace

UDPSocket::~UDPSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int UDPSocket::LocalPort() const { return localPort(fd_); }
std::string UDPSocket::LocalAddress() const { return boundAddress(fd_); }

base::Result<std::unique_ptr<netconn::Listener>> ListenTCP(const backend::ports::PortForward& f) {
  auto network = backend::ports::PortForward{.Mode = f.Mode, .Proto = "tcp"}.FamilyProto();
  auto fd = bindSocket(f, SOCK_STREAM, network);
  if (!fd.ok()) return fd.error();
  auto l = std::make_unique<netconn::SocketListener>(*fd, boundAddress(*fd), nullptr, "");
  return std::unique_ptr<netconn::Listener>(std::move(l));
}

base::Result<std::unique_ptr<UDPSocket>> ListenUDP(const backend::ports::PortForward& f) {
  auto network = backend::ports::PortForward{.Mode = f.Mode, .Proto = "udp"}.FamilyProto();
  auto fd = bindSocket(f, SOCK_DGRAM, network);
  if (!fd.ok()) return fd.error();
  return std::make_unique<UDPSocket>(*fd);
}

int ListenerPort(const netconn::Listener& l) {
  const std::string text = l.Addr().String();
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(text.c_str() + colon + 1);
}

}  // namespace norvak::tunnelrycontrol::localdialer
