#include "osmason/pkg/init/socks/socks5.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/socketforward/proxy.h"
#include "platform/netconn/nodelay.h"

namespace norvak::osmason::init::socks {
namespace {

constexpr size_t kBuffer = 32 * 1024;

struct Fd {
  int fd = -1;
  explicit Fd(int d) : fd(d) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Target FromSockaddr(const sockaddr_storage& ss) {
  Target t;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    t.type = kIPv6;
    t.ip.assign(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16);
    t.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    t.type = kIPv4;
    const auto* p = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    t.ip.assign(p, p + 4);
    t.port = ntohs(a->sin_port);
  }
  return t;
}

// The target's addresses: its literal, or what the resolver gives for its name.
base::Result<std::vector<sockaddr_storage>> Resolve(const Target& t, int socktype) {
  std::vector<sockaddr_storage> out;
  if (t.type != kDomain) {
    sockaddr_storage ss{};
    if (t.ip.size() == 4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, t.ip.data(), 4);
      a->sin_port = htons(t.port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, t.ip.data(), 16);
      a->sin6_port = htons(t.port);
    }
    out.push_back(ss);
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(t.name.c_str(), std::to_string(t.port).c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", t.name, ::gai_strerror(rc));
  for (auto* r = res; r; r = r->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, r->ai_addr, r->ai_addrlen);
    out.push_back(ss);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Errorf("lookup %s: no addresses", t.name);
  return out;
}

socklen_t Len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint8_t ReplyFor(int err) {
  switch (err) {
    case ECONNREFUSED: return kConnectionRefused;
    case ENETUNREACH: return kNetworkUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT: return kHostUnreachable;
    default: return kGeneralFailure;
  }
}

// A connected TCP socket, waiting for the connection no longer than ctx allows; the errno
// of the failure otherwise.
int Dial(const base::Context& ctx, const sockaddr_storage& to, int* err) {
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  netconn::SetNoDelay(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), Len(to)) != 0 && errno != EINPROGRESS) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  pollfd p[2] = {{fd, POLLOUT, 0}, {ctx.DoneFd(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  int soerr = 0;
  socklen_t l = sizeof soerr;
  if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP))) soerr = ECANCELED;
  if (!soerr) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
  if (soerr) {
    *err = soerr;
    ::close(fd);
    return -1;
  }
  return fd;
}

base::Error WriteReply(netconn::Conn& c, uint8_t rep, const Target& bound) {
  std::vector<uint8_t> r = {kVersion, rep, 0};
  auto h = UDPHeader(bound);  // the same address form after RSV RSV FRAG
  r.insert(r.end(), h.begin() + 3, h.end());
  auto w = c.Write(r.data(), r.size());
  return w.ok() ? base::Error{} : w.error();
}

// The address of a "host:port" text, port cleared.
base::Result<sockaddr_storage> HostOf(const std::string& a) {
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return base::Errorf("no local address in %q", a);
  std::string host = a.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
  } else {
    return base::Errorf("no local address in %q", a);
  }
  return ss;
}

// The addresses of a connection's socket: BIND and UDP ASSOCIATE open theirs at the local
// one; the peer's is the client's.
base::Result<sockaddr_storage> SocketAddr(const netconn::Conn& c, bool peer) {
  const auto* fc = dynamic_cast<const netconn::FdConn*>(&c);
  if (!fc) return HostOf(peer ? c.RemoteAddr().String() : c.LocalAddr().String());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fc->Fd(), reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fc->Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return base::Errno(errno);
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = 0;
  if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = 0;
  return ss;
}
base::Result<sockaddr_storage> LocalIP(const netconn::Conn& c) { return SocketAddr(c, false); }

void Connect(const base::Context& ctx, netconn::Conn& c, const Request& req) {
  auto addrs = Resolve(req.target, SOCK_STREAM);
  if (!addrs.ok()) {
    WriteReply(c, kHostUnreachable, Target{}).IgnoreError();
    return;
  }
  int err = 0, fd = -1;
  for (const auto& a : *addrs) {
    if ((fd = Dial(ctx, a, &err)) >= 0) break;
  }
  if (fd < 0) {
    WriteReply(c, ReplyFor(err), Target{}).IgnoreError();
    return;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  netconn::FdConn remote(fd, netconn::Addr{"tcp", FromSockaddr(local).String()}, netconn::Addr{"tcp", req.target.String()});
  if (WriteReply(c, kSucceeded, FromSockaddr(local))) return;
  socketforward::ProxyStream(ctx, c, remote);
}

void Bind(const base::Context& ctx, netconn::Conn& c, const Request& req) {
  auto local = LocalIP(c);
  if (!local.ok()) {
    WriteReply(c, kGeneralFailure, Target{}).IgnoreError();
    return;
  }
  Fd l(::socket(local->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<const sockaddr*>(&*local), Len(*local)) != 0 || ::listen(l.fd, 1) != 0) {
    WriteReply(c, kGeneralFailure, Target{}).IgnoreError();
    return;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len);
  if (WriteReply(c, kSucceeded, FromSockaddr(bound))) return;
  // One connection, from the address the client named when it named one.
  while (true) {
    pollfd p[2] = {{l.fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (!(p[0].revents & POLLIN)) return;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) continue;
    netconn::SetNoDelay(fd);
    Target from = FromSockaddr(peer);
    if (req.target.type != kDomain && !std::all_of(req.target.ip.begin(), req.target.ip.end(), [](uint8_t b) { return b == 0; }) &&
        from.ip != req.target.ip) {
      ::close(fd);
      WriteReply(c, kConnectionRefused, from).IgnoreError();
      return;
    }
    netconn::FdConn remote(fd, netconn::Addr{"tcp", FromSockaddr(bound).String()}, netconn::Addr{"tcp", from.String()});
    if (WriteReply(c, kSucceeded, from)) return;
    socketforward::ProxyStream(ctx, c, remote);
    return;
  }
}

void Associate(const base::Context& parent, netconn::Conn& c) {
  auto local = LocalIP(c);
  if (!local.ok()) {
    WriteReply(c, kGeneralFailure, Target{}).IgnoreError();
    return;
  }
  Fd u(::socket(local->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (u.fd < 0 || ::bind(u.fd, reinterpret_cast<const sockaddr*>(&*local), Len(*local)) != 0) {
    WriteReply(c, kGeneralFailure, Target{}).IgnoreError();
    return;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&bound), &len);
  if (WriteReply(c, kSucceeded, FromSockaddr(bound))) return;
  // The association lasts as long as the client's TCP connection.
  auto [ctx, cancel] = base::WithCancel(parent);
  base::ScopedCancel release(cancel);
  base::Task watch("socks association", [&c, cancel = cancel] {
    char b[256];
    while (c.Read(b, sizeof b).ok()) {
    }
    cancel();
  });
  // Datagrams from the client's host are the client's; the first one fixes its port.
  auto clientIP = SocketAddr(c, true);
  std::optional<sockaddr_storage> client;
  std::vector<uint8_t> buf(65536 + 262);
  while (true) {
    pollfd p[2] = {{u.fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (!(p[0].revents & POLLIN)) break;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(u.fd, buf.data() + 262, 65536, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    Target src = FromSockaddr(from);
    bool fromClient = client ? FromSockaddr(*client).ip == src.ip && FromSockaddr(*client).port == src.port
                             : clientIP.ok() && FromSockaddr(*clientIP).ip == src.ip;
    if (fromClient) {
      client = from;
      auto h = ParseUDPHeader(buf.data() + 262, size_t(n));
      if (!h.ok()) continue;
      auto to = Resolve(h->first, SOCK_DGRAM);
      if (!to.ok()) continue;
      const sockaddr_storage& dst = to->front();
      ::sendto(u.fd, buf.data() + 262 + h->second, size_t(n) - h->second, 0, reinterpret_cast<const sockaddr*>(&dst),
               Len(dst));
    } else if (client) {
      auto h = UDPHeader(src);
      std::memcpy(buf.data() + 262 - h.size(), h.data(), h.size());
      ::sendto(u.fd, buf.data() + 262 - h.size(), size_t(n) + h.size(), 0, reinterpret_cast<const sockaddr*>(&*client),
               Len(*client));
    }
  }
  c.Close().IgnoreError();  // wakes the watcher
}

base::Error ReadTarget(const ReadFull& read, uint8_t type, Target* t, uint8_t* reply) {
  t->type = type;
  switch (type) {
    case kIPv4:
    case kIPv6:
      t->ip.resize(type == kIPv4 ? 4 : 16);
      if (auto err = read(t->ip.data(), t->ip.size())) return err;
      break;
    case kDomain: {
      uint8_t n = 0;
      if (auto err = read(&n, 1)) return err;
      t->name.resize(n);
      if (auto err = read(t->name.data(), n)) return err;
      if (n == 0 || t->name.find('\0') != std::string::npos) {
        *reply = kHostUnreachable;
        return base::Errorf("invalid name %q", t->name);
      }
      break;
    }
    default:
      *reply = kAddrTypeNotSupported;
      return base::Errorf("unrecognized address type %d", type);
  }
  uint8_t port[2];
  if (auto err = read(port, 2)) return err;
  t->port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return {};
}

}  // namespace

std::string Target::String() const {
  std::string host = name;
  if (type != kDomain) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ip.size() == 16 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    host = buf;
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return base::Sprintf("%s:%d", host, port);
}

base::Result<std::vector<uint8_t>> ReadGreeting(const ReadFull& read) {
  uint8_t head[2];
  if (auto err = read(head, 2)) return err;
  if (head[0] != kVersion) return base::Errorf("unsupported SOCKS version %d", head[0]);
  std::vector<uint8_t> methods(head[1]);
  if (auto err = read(methods.data(), methods.size())) return err;
  return methods;
}

base::Result<Request> ReadRequest(const ReadFull& read, uint8_t* reply) {
  *reply = kGeneralFailure;
  uint8_t head[4];
  if (auto err = read(head, 4)) return err;
  if (head[0] != kVersion) return base::Errorf("unsupported SOCKS version %d", head[0]);
  Request r;
  r.command = head[1];
  if (auto err = ReadTarget(read, head[3], &r.target, reply)) return err;
  if (r.command != kConnect && r.command != kBind && r.command != kUDPAssociate) {
    *reply = kCommandNotSupported;
    return base::Errorf("unsupported command %d", r.command);
  }
  return r;
}

base::Result<std::pair<Target, size_t>> ParseUDPHeader(const uint8_t* data, size_t n) {
  size_t at = 0;
  auto read = [&](void* p, size_t k) -> base::Error {
    if (n - at < k) return base::Error::New("short UDP header");
    if (k > 0) std::memcpy(p, data + at, k);
    at += k;
    return {};
  };
  uint8_t head[4];
  if (auto err = read(head, 4)) return err;
  // Fragments are not reassembled: such datagrams are dropped.
  if (head[2] != 0) return base::Errorf("fragment %d not supported", head[2]);
  Target t;
  uint8_t reply = 0;
  if (auto err = ReadTarget(read, head[3], &t, &reply)) return err;
  return std::make_pair(t, at);
}

std::vector<uint8_t> UDPHeader(const Target& from) {
  std::vector<uint8_t> h = {0, 0, 0};
  if (from.type == kDomain) {
    h.push_back(kDomain);
    h.push_back(static_cast<uint8_t>(from.name.size()));
    h.insert(h.end(), from.name.begin(), from.name.end());
  } else if (from.ip.size() == 16) {
    h.push_back(kIPv6);
    h.insert(h.end(), from.ip.begin(), from.ip.end());
  } else {
    h.push_back(kIPv4);
    std::vector<uint8_t> ip = from.ip.size() == 4 ? from.ip : std::vector<uint8_t>(4, 0);
    h.insert(h.end(), ip.begin(), ip.end());
  }
  h.push_back(static_cast<uint8_t>(from.port >> 8));
  h.push_back(static_cast<uint8_t>(from.port & 0xff));
  return h;
}

void Server::serveConn(const base::Context& ctx, std::shared_ptr<netconn::Conn> c) {
  ReadFull read = [&c](void* p, size_t n) -> base::Error {
    auto* b = static_cast<uint8_t*>(p);
    size_t got = 0;
    while (got < n) {
      auto r = c->Read(b + got, n - got);
      if (!r.ok()) return r.error();
      got += *r;
    }
    return {};
  };
  struct Close {
    netconn::Conn& c;
    ~Close() { c.Close().IgnoreError(); }
  } close{*c};
  auto methods = ReadGreeting(read);
  if (!methods.ok()) return;
  bool noAuth = std::find(methods->begin(), methods->end(), kNoAuth) != methods->end();
  uint8_t choice[2] = {kVersion, noAuth ? kNoAuth : kNoAcceptable};
  if (!c->Write(choice, 2).ok() || !noAuth) return;
  uint8_t reply = 0;
  auto req = ReadRequest(read, &reply);
  if (!req.ok()) {
    WriteReply(*c, reply, Target{}).IgnoreError();
    return;
  }
  switch (req->command) {
    case kConnect: Connect(ctx, *c, *req); break;
    case kBind: Bind(ctx, *c, *req); break;
    case kUDPAssociate: Associate(ctx, *c); break;
  }
}

base::Error Server::Serve(const base::Context& ctx, netconn::Listener& l) {
  base::ErrGroup group(ctx);
  const base::Context& g = group.context();
  group.Go([&]() -> base::Error {
    g.Wait();
    l.Close().IgnoreError();
    return {};
  });
  group.Go([&]() -> base::Error {
    while (true) {
      auto c = l.Accept(g);
      if (g.IsDone()) return {};
      if (!c.ok()) return c.error();
      std::shared_ptr<netconn::Conn> conn = std::move(*c);
      group.Go([this, conn, &g]() -> base::Error {
        serveConn(g, conn);
        return {};
      });
    }
  });
  return group.Wait();
}

}  // namespace norvak::osmason::init::socks
