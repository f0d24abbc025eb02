// Published ports that go straight into the VM's network: a host listener per port whose
// connections and datagrams are dialled through the gateway stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/proxy.h"
#include "platform/netconn/nodelay.h"

namespace norvak::corehost::usernet {

namespace {
const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("usernet"));
  return *l;
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

std::string SockaddrHostPort(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
}

// A host socket for the listen side; `family` narrows it by the forward's mode.
base::Result<int> HostSocket(int type, const std::string& ip, int64_t port, const std::string& mode) {
  sockaddr_storage ss{};
  socklen_t len;
  std::string host = ip.empty() ? (mode == "IPv6-only" ? "::" : "0.0.0.0") : ip;
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    if (mode == "IPv6-only") return base::Errorf("listen %s: address %s: non-IPv6 address", type == SOCK_STREAM ? "tcp6" : "udp6", host);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(uint16_t(port));
    len = sizeof *s4;
  } else if (auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    if (mode == "IPv4-only") return base::Errorf("listen %s: address %s: non-IPv4 address", type == SOCK_STREAM ? "tcp4" : "udp4", host);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(uint16_t(port));
    len = sizeof *s6;
  } else {
    return base::Errorf("listen: address %s: invalid IP address", host);
  }
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 512) != 0)) {
    int e = errno;
    close(fd);
    return base::Errorf("listen %s %s: bind: %s", type == SOCK_STREAM ? "tcp" : "udp", JoinHostPort(host, port),
                        std::strerror(e));
  }
  return fd;
}
}  // namespace

struct Network::Port {
  std::string description;
  backend::ports::PortForward forward;
  int fd = -1;
  std::atomic<bool> closing{false};  // set before the socket is shut down: a busy port stops too
  base::Task task;
  base::TaskGroup conns;  // forwarded connections and UDP reply loops
  std::mutex m;
  std::map<std::string, std::shared_ptr<netconn::Conn>> flows;  // UDP senders
  ~Port() {
    if (fd >= 0) close(fd);
  }
};

Network::~Network() {
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard l(m_);
    for (auto& [k, p] : ports_) ports.push_back(p);
  }
  for (auto& p : ports) Unexpose(base::Context::Background(), p->forward).IgnoreError();
  std::lock_guard l(m_);
  retired_.clear();
}

base::Error Network::Expose(const base::Context& ctx, backend::ports::PortForward f) {
  std::string listenAddr = JoinHostPort(f.OutIp, f.OutPort);
  if (f.InIp == "0.0.0.0" || f.InIp == "::") {
    if (f.Mode.String() == "IPv6-only") {
      f.InIp = std::string(netutil::IPv6VM);
    } else {
      settings s = settings_();
      auto vm = netutil::AddressParser{s.NetworkType, s.TunnelryCIDR}.VMExternalIP();
      if (!vm.ok()) return base::Wrap(vm.error(), "computing VM IP");
      f.InIp = netutil::String(*vm);
    }
  }
  std::string target = JoinHostPort(f.InIp, f.InPort);
  auto port = std::make_shared<Port>();
  port->description = listenAddr + "->" + target;
  if (f.Proto == "tcp") {
    auto fd = HostSocket(SOCK_STREAM, f.OutIp, f.OutPort, f.Mode.String());
    if (!fd.ok()) return fd.error();
    port->fd = *fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (bound != f.OutPort) log().Infof("%s listening on port %d", port->description, bound);
    f.OutPort = bound;
    Port* p = port.get();
    port->task = base::Task("usernet expose", [this, p, ctx, target] {
      for (;;) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int c = accept4(p->fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (ctx.IsDone() || p->closing) {
          if (c >= 0) close(c);
          return;
        }
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          log().Infof("%s: accept: %s", p->description, std::strerror(errno));
          return;
        }
        netconn::SetNoDelay(c);
        p->conns.Go("usernet expose conn", [this, c, peer, target](const base::Context& cctx) {
          auto host = std::make_unique<netconn::FdConn>(c, netconn::Addr{"tcp", ""},
                                                        netconn::Addr{"tcp", SockaddrHostPort(peer)});
          auto dialled = DialContextTCP(base::Context::Background(), target);
          if (!dialled.ok()) {
            host->Close().IgnoreError();
            return;
          }
          socketforward::ProxyStream(cctx, *host, **dialled);
        });
      }
    });
    log().Infof("%s started", port->description);
  } else if (f.Proto == "udp") {
    auto fd = HostSocket(SOCK_DGRAM, f.OutIp, f.OutPort, f.Mode.String());
    if (!fd.ok()) return fd.error();
    port->fd = *fd;
    Port* p = port.get();
    port->task = base::Task("usernet expose udp", [this, p, target] {
      std::vector<uint8_t> buf(65507);
      for (;;) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(p->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (n <= 0 || p->closing) {
          if (n < 0 && errno == EINTR) continue;
          log().Debugf("Stopping udp proxy (%s)", n < 0 ? std::strerror(errno) : "closed");
          return;
        }
        std::string key = SockaddrHostPort(peer);
        std::shared_ptr<netconn::Conn> flow;
        {
          std::lock_guard l(p->m);
          auto it = p->flows.find(key);
          if (it != p->flows.end()) {
            flow = it->second;
          } else {
            auto d = DialUDP(target);
            if (!d.ok()) {
              log().Warnf("dropping udp datagram: %s\n", d.error());
              continue;
            }
            flow = std::shared_ptr<netconn::Conn>(std::move(*d));
            p->flows[key] = flow;
            p->conns.Go("usernet expose udp reply", [p, flow, peer, plen, key](const base::Context&) {
              std::vector<uint8_t> rbuf(65507);
              for (;;) {
                flow->SetReadDeadline(base::Now() + std::chrono::seconds(90)).IgnoreError();
                auto r = flow->Read(rbuf.data(), rbuf.size());
                if (!r.ok()) break;
                if (sendto(p->fd, rbuf.data(), *r, 0, reinterpret_cast<const sockaddr*>(&peer), plen) < 0) break;
              }
              std::lock_guard l(p->m);
              if (auto it = p->flows.find(key); it != p->flows.end() && it->second == flow) p->flows.erase(it);
              flow->Close().IgnoreError();
            });
          }
        }
        if (auto w = flow->Write(buf.data(), size_t(n)); !w.ok()) log().Warnf("dropping udp datagram: %s\n", w.error());
      }
    });
  } else {
    return base::Errorf("usernet expose protocol not supported: %s", f.Proto);
  }
  port->forward = f;
  std::lock_guard l(m_);
  ports_[f.String()] = port;
  return {};
}

base::Error Network::Unexpose(const base::Context&, const backend::ports::PortForward& f) {
  std::shared_ptr<Port> p;
  {
    // Closing and waiting happen outside the lock: the port's serving task dials through this
    // manager, which takes the lock.
    std::lock_guard l(m_);
    auto it = ports_.find(f.String());
    if (it == ports_.end()) return {};
    p = it->second;
    ports_.erase(it);
  }
  base::Error err;
  p->closing = true;
  if (shutdown(p->fd, SHUT_RDWR) != 0 && errno != ENOTCONN) err = base::Errorf("shutdown: %s", std::strerror(errno));
  p->task.Join();
  {
    std::lock_guard l(p->m);
    for (auto& [k, flow] : p->flows) flow->Close().IgnoreError();
  }
  if (p->forward.Proto == "udp") {
    p->conns.Stop();
  } else {
    // Connections already forwarded run on until either side ends them.
    std::lock_guard l(m_);
    retired_.push_back(p);
  }
  if (err) {
    log().Warnf("%s stopping: %s", p->description, err);
    return err;
  }
  log().Infof("%s stopped", p->description);
  return {};
}

std::vector<backend::ports::PortForward> Network::ListExposed() {
  std::lock_guard l(m_);
  std::vector<backend::ports::PortForward> out;
  for (auto& [k, p] : ports_) out.push_back(p->forward);
  return out;
}

}  // namespace norvak::corehost::usernet
