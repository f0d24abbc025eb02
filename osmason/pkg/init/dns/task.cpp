/*
 * Sets up and runs the DNS server in two stages: the sockets are bound at once, so a bind failure
 * is reported at start, and the returned function serves them until its context ends or the
 * front's own run function returns. Names in the internal domain go to one gRPC upstream on a host
 * Unix socket; the others go to a second one, or to a front handler placed before it. The returned
 * function closes the sockets on its way out, so it can serve only once.
 */
#include "osmason/pkg/init/dns/task.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/pkg/grpcdns/grpcdns.h"
#include "osmason/pkg/init/dns/grpcunix.h"
#include "osmason/pkg/init/dns/server.h"

namespace norvak::osmason::init::dns {
namespace {

// A socket on every address of both families (IPv4 too where the kernel has IPv6).
base::Result<int> bindAny(int type, uint16_t port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  int one = 1, zero = 0;
  // Lets a restarted server bind while old connections linger in TIME_WAIT. UDP goes without,
  // because there the option could let two sockets share the port and hide a conflict.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  // IPV6_V6ONLY has to be cleared before the bind; IPv4 clients then reach the same socket through
  // mapped addresses.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0 && type == SOCK_STREAM) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errno(e);
  }
  return fd;
}

}  // namespace

base::Result<DNSSockets> listenDNS(const network::ServicesNamespace& ns, uint16_t port) {
  return network::inServicesNamespace(ns, [&]() -> base::Result<DNSSockets> {
    auto tcp = bindAny(SOCK_STREAM, port);
    if (!tcp.ok()) return base::Errorf("listening on TCP :%d in services namespace: %w", port, tcp.error());
    auto udp = bindAny(SOCK_DGRAM, port);
    // The caller gets both sockets or neither.
    if (!udp.ok()) {
      ::close(*tcp);
      return base::Errorf("listening on UDP :%d in services namespace: %w", port, udp.error());
    }
    return DNSSockets{*tcp, *udp};
  });
}

services::InitResult startDNS(const base::Context&, const network::ServicesNamespace& ns,
                              const std::string& hostServices, uint16_t port, FrontSystem front) {
  auto socks = listenDNS(ns, port);
  if (!socks.ok()) return {nullptr, socks.error()};
  const DNSSockets s = *socks;
  return {[s, hostServices, front](const base::Context& ctx) -> base::Error {
            // Declared first and so destroyed last: the descriptors stay open until the servers
            // and the mux are gone, and early returns close them too.
            struct Close {
              DNSSockets s;
              ~Close() {
                ::close(s.tcp);
                ::close(s.udp);
              }
            } close{s};
            GRPCUnix internal(UnixDialer(hostServices + "/dns.internal.grpc.sock"));
            GRPCUnix system(UnixDialer(hostServices + "/dns.system.grpc.sock"));
            ServeMux mux;
            if (auto err = mux.Handle(grpcdns::kInternalDomain, &internal)) return err;
            // Holds the front's handler for as long as the mux has its plain pointer.
            SystemFront f;
            if (front) {
              auto made = front(ctx, &system);
              if (!made.ok()) return made.error();
              f = *made;
            }
            if (auto err = mux.Handle(".", f.handler ? f.handler.get() : &system)) return err;
            // Served from the event loop: the task's thread is left only what the front runs.
            auto tcp = StartTCP(ctx, s.tcp, mux);
            if (!tcp.ok()) return base::Errorf("DNS TCP: %w", tcp.error());
            auto udp = StartUDP(ctx, s.udp, mux);
            if (!udp.ok()) return base::Errorf("DNS UDP: %w", udp.error());
            base::Error err;
            if (f.run) {
              err = f.run(ctx);
            } else {
              ctx.Wait();
            }
            // Stopped by init: no failure.
            if (err && ctx.IsDone()) return {};
            return err;
          },
          {}};
}

}  // namespace norvak::osmason::init::dns
