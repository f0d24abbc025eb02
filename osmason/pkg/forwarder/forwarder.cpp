/*
 * Listens on a port or Unix socket for each exposed PortForward and carries what arrives to a
 * destination reached through the RemoteDialer. Expose has NewForward bind the front end at once,
 * so that a failure reaches the caller, and then starts the Forward's Run on a background task,
 * which goes on until Unexpose or the destructor cancels its context. TCP and Unix forwards pair
 * each accepted connection with a dialed one; UDP forwards keep a table of conversations by client
 * address. Where a conversation's lock and the table's are held together, the table's is taken
 * first.
 */
#include "osmason/pkg/forwarder/forwarder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/proxy.h"
#include "osmason/pkg/common/socket/socket.h"
#include "platform/conn.h"

namespace norvak::osmason::forwarder {
namespace {

namespace libproxy = ::norvak::socketforward::libproxy;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tunnelrycontrol");
  return l;
}

const base::Error kClosedConn = base::Error::New("use of closed network connection");

// "ip:port", with an address that holds a colon in brackets.
std::string joinHostPort(const std::string& ip, int64_t port) {
  if (ip.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", ip, port);
  return base::Sprintf("%s:%d", ip, port);
}

// The address as 4 or 16 bytes; empty when it is no literal address.
std::vector<uint8_t> ipBytes(const std::string& ip) {
  in_addr a4{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a4);
    return {p, p + 4};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return {a6.s6_addr, a6.s6_addr + 16};
  return {};
}

// Fills address, port and path alike whatever the protocol; an InIp that is no literal address,
// such as an empty one, leaves IP empty.
Destination destination(const PortForward& pf, uint8_t proto) {
  Destination d;
  d.Proto = proto;
  d.IP = ipBytes(pf.InIp);
  d.Port = static_cast<uint16_t>(pf.InPort);
  d.Path = pf.InPath;
  return d;
}

// The listening address of a TCP or UDP forward: the family follows the mode; an empty
// address is every address of that family (both families for a dual-stack forward).
std::string listenHost(const PortForward& pf) {
  if (!pf.OutIp.empty()) return pf.OutIp;
  return pf.Mode == backend::ports::kIPv4Only ? "0.0.0.0" : "::";
}

struct UDPAddress {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text;
};

// Takes the first address getaddrinfo gives, of either family; sockaddr_storage has room for both.
// The text keeps ip as it was passed in, not the resolved address.
base::Result<UDPAddress> resolveUDP(const std::string& ip, int64_t port) {
  if (port < 0 || port > 65535) return base::Errorf("address %s: invalid port", joinHostPort(ip, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // With no host name, AI_PASSIVE makes getaddrinfo answer the wildcard address; without the flag
  // it would answer loopback.
  hints.ai_flags = AI_NUMERICSERV | (ip.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", ip, ::gai_strerror(rc));
  UDPAddress out;
  std::memcpy(&out.sa, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  out.text = joinHostPort(ip, port);
  return out;
}

// A bound datagram socket whose reads Close wakes.
class udpSocket {
 public:
  static base::Result<std::unique_ptr<udpSocket>> Listen(const PortForward& pf) {
    const std::string host = listenHost(pf);
    in6_addr a6{};
    in_addr a4{};
    sockaddr_storage sa{};
    socklen_t len = 0;
    int family = 0;
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      auto* s = reinterpret_cast<sockaddr_in*>(&sa);
      s->sin_family = family = AF_INET;
      s->sin_addr = a4;
      s->sin_port = htons(static_cast<uint16_t>(pf.OutPort));
      len = sizeof *s;
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
      s->sin6_family = family = AF_INET6;
      s->sin6_addr = a6;
      s->sin6_port = htons(static_cast<uint16_t>(pf.OutPort));
      len = sizeof *s;
    } else {
      return base::Errorf("listen %s %s: no suitable address", pf.FamilyProto(), joinHostPort(host, pf.OutPort));
    }
    if (pf.OutPort < 0 || pf.OutPort > 65535) {
      return base::Errorf("listen %s %s: invalid port", pf.FamilyProto(), joinHostPort(host, pf.OutPort));
    }
    // Non-blocking, so that a waiting call sits in poll, where Close can wake it, and not in
    // recvfrom or sendto.
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Errno(errno);
    // The object takes the descriptor before anything else can fail, so each later return closes
    // it.
    auto sock = std::unique_ptr<udpSocket>(new udpSocket(fd));
    if (family == AF_INET6) {
      // Has to be set before bind. With 0, a socket on "::" takes IPv4 clients too, and they show
      // up as mapped addresses like ::ffff:10.0.0.1.
      int only = pf.Mode == backend::ports::kIPv6Only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      return base::Errorf("listen %s %s: bind: %w", pf.FamilyProto(), joinHostPort(host, pf.OutPort),
                          base::Errno(errno));
    }
    if (sock->wake_ < 0) return base::Errno(errno);
    return sock;
  }
  ~udpSocket() {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Tells which port the kernel chose when the socket was bound to port 0; 0 means it could not be
  // read.
  uint16_t Port() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  }

  // Tries the read first and polls when nothing is there, then starts over, so a wakeup without
  // data just leads to another try. An interrupted call is repeated.
  base::Result<size_t> ReadFrom(void* buf, size_t n, sockaddr_storage* from, socklen_t* from_len) {
    while (true) {
      if (closed_) return kClosedConn;
      *from_len = sizeof *from;
      ssize_t r = ::recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(from), from_len);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno);
      // Close writes to wake_ and nobody reads it, so it stays readable: one write wakes every
      // waiter and makes later polls return at once, after which the closed_ check ends the loop.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno);
    }
  }

  // Like ReadFrom, but waits for room to send. The reply tasks of all clients call it on the one
  // listening socket.
  base::Error WriteTo(const void* buf, size_t n, const sockaddr_storage& to, socklen_t to_len) {
    while (true) {
      if (closed_) return kClosedConn;
      ssize_t r = ::sendto(fd_, buf, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), to_len);
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno);
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno);
    }
  }

  // Wakes every read and write; the descriptor is closed with the object, so that no
  // waiting call touches a reused one.
  void Close() {
    // The flag is set before the wakeup is written, so a woken call finds it set. A second Close
    // does nothing.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  explicit udpSocket(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

// Reads the address by the family the kernel filled in and brings the port into host order, so the
// same client gives the same key for each datagram.
connTrackKey keyOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    return newConnTrackKey({p, p + 4}, ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
  return newConnTrackKey({s->sin6_addr.s6_addr, s->sin6_addr.s6_addr + 16}, ntohs(s->sin6_port));
}

// One client's conversation with the backend: the receive loop writes to conn and the reply task
// reads from it. mu is also held across a write, so that taking it waits for a write in progress.
struct connTrackEntry {
  std::shared_ptr<netconn::Conn> conn;
  std::mutex mu;
  base::Time lastW;  // guarded by mu
};

// Carries the datagrams of each client to the backend over a conversation of its own and
// the backend's replies back to that client.
class udpProxy : public std::enable_shared_from_this<udpProxy> {
 public:
  udpProxy(std::shared_ptr<udpSocket> listener, UDPAddress frontend, UDPAddress backend, RemoteDialer dialer,
           Destination dest)
      : listener_(std::move(listener)),
        frontendAddr_(std::move(frontend)),
        backendAddr_(std::move(backend)),
        dialer_(std::move(dialer)),
        dest_(std::move(dest)) {}

  const std::string& FrontendAddr() const { return frontendAddr_.text; }
  const std::string& BackendAddr() const { return backendAddr_.text; }

  // Receives datagrams one at a time and passes each to its client's conversation, opening one
  // when the table has none. Cancellation and a closed socket end it without an error; any other
  // read error is returned.
  base::Error Run(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    base::TaskGroup replies;
    // ReadFrom knows nothing of the context, so this task turns its end into closed sockets, which
    // is what wakes the receive loop and the reply tasks.
    base::Task closer("udp closer", [&, ctx = ctx] {
      ctx.Wait();
      listener_->Close();
      std::lock_guard lk(connTrackLock_);
      for (auto& [key, entry] : connTrackTable_) entry->conn->Close().IgnoreError();
    });
    // Declared last, so its destructor runs before those of closer and replies on every return.
    // The cancel has to come first: closer waits for the context, and joining it earlier would
    // hang when the loop ends on a read error.
    struct Stop {
      udpProxy& p;
      base::CancelFunc& cancel;
      base::TaskGroup& replies;
      base::Task& closer;
      ~Stop() {
        cancel();
        closer.Join();
        // A conversation added while the closer ran is closed here.
        {
          std::lock_guard lk(p.connTrackLock_);
          for (auto& [key, entry] : p.connTrackTable_) entry->conn->Close().IgnoreError();
        }
        replies.Stop();
      }
    } stop{*this, cancel, replies, closer};

    std::unique_ptr<char[]> buf(new char[kUDPBufSize]);
    while (true) {
      sockaddr_storage from{};
      socklen_t from_len = 0;
      auto n = listener_->ReadFrom(buf.get(), kUDPBufSize, &from, &from_len);
      // Checked before the read's error, because cancelling closes the socket and the error is
      // then expected.
      if (ctx.IsDone()) return {};
      if (!n.ok()) {
        if (isClosedError(n.error())) return {};
        return base::Errorf("stopping proxy on %v for udp/%v (%s)", FrontendAddr(), BackendAddr(), n.error());
      }
      const connTrackKey key = keyOf(from);
      std::unique_lock table(connTrackLock_);
      auto it = connTrackTable_.find(key);
      std::shared_ptr<connTrackEntry> entry;
      if (it == connTrackTable_.end()) {
        auto c = dialer_(dest_);
        if (!c.ok()) {
          log().Infof("Can't proxy a datagram to udp/%s: %s\n", BackendAddr(), c.error());
          // This datagram is dropped and nothing was put into the table, so the client's next one
          // dials again.
          continue;
        }
        entry = std::make_shared<connTrackEntry>();
        entry->conn = std::move(*c);
        connTrackTable_[key] = entry;
        // from and from_len are copied because the loop overwrites them with the next client; self
        // keeps the proxy alive for as long as the task runs.
        replies.Go("udp replies", [self = shared_from_this(), entry, from, from_len, key](const base::Context&) {
          self->replyLoop(entry, from, from_len, key);
        });
      } else {
        entry = it->second;
      }
      // Taken before the table is released. Otherwise the reply task could expire the conversation
      // and close it between the lookup and the write.
      std::unique_lock conv(entry->mu);
      table.unlock();
      // Limits how long a stuck backend can hold up the loop, which serves every client of the
      // port.
      entry->conn->SetWriteDeadline(base::Now() + kConnTrackTimeout).IgnoreError();
      auto w = entry->conn->Write(buf.get(), *n);
      entry->lastW = base::Now();
      if (!w.ok()) {
        log().Infof("Can't proxy a datagram to udp/%s: %s\n", BackendAddr(), w.error());
        // Only this client's conversation ends (its next datagram opens a new one): the
        // port goes on serving the others.
        conv.unlock();
        {
          // The conversation's lock is given up by now. Asking for the table while holding it
          // could deadlock with the end of replyLoop, which holds the table and waits for the
          // conversation.
          std::lock_guard t(connTrackLock_);
          auto cur = connTrackTable_.find(key);
          if (cur != connTrackTable_.end() && cur->second == entry) connTrackTable_.erase(cur);
        }
        entry->conn->Close().IgnoreError();  // ends its reply task
      }
    }
  }

 private:
  // Sends the backend's replies to one client until the conversation has been idle for
  // kConnTrackTimeout, its connection fails or is closed, or the client cannot be written to. It
  // then takes the entry out of the table and closes the connection.
  void replyLoop(const std::shared_ptr<connTrackEntry>& entry, sockaddr_storage client, socklen_t client_len,
                 connTrackKey key) {
    std::unique_ptr<char[]> buf(new char[kUDPBufSize]);
    bool renew = true;
    while (true) {
      if (renew) entry->conn->SetReadDeadline(base::Now() + kConnTrackTimeout).IgnoreError();
      renew = true;
      auto n = entry->conn->Read(buf.get(), kUDPBufSize);
      if (n.ok()) {
        if (listener_->WriteTo(buf.get(), *n, client, client_len)) break;
        continue;
      }
      // On a UDP socket this reports an earlier datagram that found no listener, and the backend
      // may still come up. The old deadline is kept, so a run of refusals cannot prolong the
      // conversation: if half the timeout had passed, half is left.
      if (base::ErrnoOf(n.error()) == ECONNREFUSED) {
        renew = false;
        continue;
      }
      // A client that keeps sending keeps its conversation though the backend is silent.
      if (netconn::IsTimeout(n.error())) {
        std::lock_guard lk(entry->mu);
        // Writes do not move the read deadline, so the last write decides. If the client wrote at
        // 0.8 of the timeout, only 0.2 of it has passed when the read gives up, and the loop goes
        // on with a new deadline.
        if (base::Now() - entry->lastW < kConnTrackTimeout) continue;
      }
      break;
    }
    {
      std::lock_guard table(connTrackLock_);
      auto it = connTrackTable_.find(key);
      // After a failed write the receive loop may already have opened a new conversation under
      // this key; comparing the entries keeps this older task from removing it.
      if (it != connTrackTable_.end() && it->second == entry) connTrackTable_.erase(it);
      // Waits for a write in progress; the entry is out of the table, so none follows.
      std::lock_guard conv(entry->mu);
    }
    entry->conn->Close().IgnoreError();
  }

  std::shared_ptr<udpSocket> listener_;
  UDPAddress frontendAddr_;
  UDPAddress backendAddr_;
  RemoteDialer dialer_;
  Destination dest_;
  std::mutex connTrackLock_;
  std::map<connTrackKey, std::shared_ptr<connTrackEntry>> connTrackTable_;
};

// The run function of a TCP or Unix forward.
std::function<base::Error(const base::Context&)> streamRun(std::shared_ptr<netconn::Listener> l,
                                                          RemoteDialer dialer, Destination dest,
                                                          std::string text) {
  // The returned function captures by value because it runs after NewForward has returned. It runs
  // two tasks: one waits for the context and closes the listener, the other accepts, dials and
  // hands over.
  return [l, dialer, dest, text](const base::Context& ctx) -> base::Error {
    base::ErrGroup group(ctx);
    const base::Context& g = group.context();
    group.Go([&]() -> base::Error {
      g.Wait();
      log().Infof("removing %s", text);
      l->Close().IgnoreError();
      return {};
    });
    group.Go([&]() -> base::Error {
      // A connection is relayed from the event loop: none starts a thread of its own, which
      // cost a published port's short request more than the rest of its way.
      ::norvak::socketforward::ProxyStreams copies;
      while (true) {
        auto c = common::socket::AcceptWithContext(g, *l);
        // Tested before the error, since a listener closed by the other task makes the accept fail
        // in an ordinary shutdown.
        if (g.IsDone()) return {};
        if (!c.ok()) return base::Errorf("unable to accept on %s: %s", text, c.error());
        std::shared_ptr<netconn::Conn> local = std::move(*c);
        auto remote = dialer(dest);
        // A failed dial costs this one client its connection; the forward goes on accepting.
        if (!remote.ok()) {
          log().Errorf("unable to connect on %s: %s", text, remote.error());
          if (auto err = local->Close()) log().Errorf("unable to Close on %s: %s", text, err);
          continue;
        }
        // Both ends are moved into the relay, so this loop keeps no reference that would hold them
        // open.
        copies.Start(g, std::move(local), std::shared_ptr<netconn::Conn>(std::move(*remote)));
      }
    });
    return group.Wait();
  };
}

// Looks for the last colon, so "[::]:8080" gives 8080 although the address has colons of its own.
// Text without a colon gives 0.
uint16_t portOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1));
}

}  // namespace

connTrackKey newConnTrackKey(const std::vector<uint8_t>& ip, uint16_t port) {
  connTrackKey k;
  k.Port = port;
  auto be = [&](size_t from, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | ip[from + i];
    return v;
  };
  if (ip.size() == 4) {
    k.IPLow = be(0, 4);
  } else if (ip.size() == 16) {
    k.IPHigh = be(0, 8);
    k.IPLow = be(8, 8);
  }
  return k;
}

// Compares the end of the message, so an error that wraps the text behind a prefix counts too. The
// wording has to stay the same as in kClosedConn.
bool isClosedError(const base::Error& err) {
  return err && err.Message().ends_with("use of closed network connection");
}

// Binds the front end before it returns and leaves the serving to Run. On an error after the bind
// the socket goes with its last owner, so the port is given back. An empty listen_unix selects
// listenAFUnix.
base::Result<std::shared_ptr<Forward>> NewForward(RemoteDialer dialer, const PortForward& pf,
                                                  const UnixListen& listen_unix) {
  log().Infof("adding %s", pf.String());
  auto f = std::make_shared<Forward>();
  f->Port = pf;
  if (pf.Proto == "tcp") {
    f->dest = destination(pf, libproxy::ProtoTCP);
    auto l = platform::ListenTCP(joinHostPort(listenHost(pf), pf.OutPort));
    if (!l.ok()) return l.error();
    std::shared_ptr<netconn::Listener> nl = std::shared_ptr<netconn::SocketListener>(std::move(*l));
    // Port 0 lets the kernel choose; the chosen port is recorded before Run's text is made and
    // before Expose builds its key from Port.
    if (pf.OutPort == 0) f->Port.OutPort = portOf(nl->Addr().String());
    f->Run = streamRun(nl, std::move(dialer), f->dest, f->Port.String());
    return f;
  }
  if (pf.Proto == "udp") {
    f->dest = destination(pf, libproxy::ProtoUDP);
    auto l = udpSocket::Listen(pf);
    if (!l.ok()) return l.error();
    std::shared_ptr<udpSocket> sock = std::move(*l);
    if (pf.OutPort == 0) f->Port.OutPort = sock->Port();
    // Comes after the bind because the front end's text has to show the port actually in use.
    auto frontend = resolveUDP(pf.OutIp, f->Port.OutPort);
    if (!frontend.ok()) {
      return base::Errorf("unable to resolve frontend address for port %s: %w", f->Port.String(), frontend.error());
    }
    auto backend = resolveUDP(pf.InIp, pf.InPort);
    if (!backend.ok()) {
      return base::Errorf("unable to resolve backend address for port %s: %w", f->Port.String(), backend.error());
    }
    Destination udp_dest;
    udp_dest.Proto = libproxy::ProtoUDP;
    udp_dest.IP = f->dest.IP;
    udp_dest.Port = f->dest.Port;
    auto proxy = std::make_shared<udpProxy>(sock, std::move(*frontend), std::move(*backend), std::move(dialer),
                                            udp_dest);
    f->Run = [proxy](const base::Context& ctx) { return proxy->Run(ctx); };
    return f;
  }
  if (pf.Proto == "unix") {
    f->dest = destination(pf, libproxy::ProtoUnix);
    auto l = listen_unix ? listen_unix(pf.OutPath) : common::socket::listenAFUnix(pf.OutPath);
    if (!l.ok()) return l.error();
    f->Run = streamRun(std::shared_ptr<netconn::Listener>(std::move(*l)), std::move(dialer), f->dest, pf.String());
    return f;
  }
  return base::Error::New("cannot listen on unknown protocol " + pf.Proto);
}

Forwarder::Forwarder(RemoteDialer dialer, UnixListen listen_unix)
    : dialer_(std::move(dialer)), listen_unix_(std::move(listen_unix)) {}

// Each run listens to its own context and ignores the group's, so the forwards have to be
// cancelled one by one before the group is stopped.
Forwarder::~Forwarder() {
  {
    std::lock_guard lk(forwardsM_);
    for (auto& [key, cancel] : cancels_) cancel();
  }
  runs_.Stop();
}

// Exposing a forward that is already in the table succeeds without a second bind. The lock is held
// from that check to the insert, so two equal requests cannot both try to bind.
base::Error Forwarder::Expose(const base::Context&, const PortForward& pf) {
  const std::string key = pf.String();
  std::lock_guard lk(forwardsM_);
  if (forwards_.contains(key)) return {};
  auto f = NewForward(dialer_, pf, listen_unix_);
  if (!f.ok()) return base::Error(std::make_shared<ExposeError>(f.error().Message()));
  // The tables use the port as it was bound, which differs from the request when that asked for
  // port 0; Unexpose has to name the actual one.
  const std::string actual = (*f)->Port.String();
  // The forward outlives the request that made it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  forwards_[actual] = *f;
  cancels_[actual] = cancel;
  // The task holds the forward itself, so it can finish its shutdown after Unexpose has dropped
  // the table's reference.
  runs_.Go("forward " + actual, [f = *f, ctx = ctx](const base::Context&) {
    if (auto err = f->Run(ctx)) log().Infof("error running forward: %v", err);
  });
  return {};
}

// Cancels the run and returns without waiting for it, so the listener may close a moment later. An
// unknown forward is no error.
base::Error Forwarder::Unexpose(const base::Context&, const PortForward& pf) {
  const std::string key = pf.String();
  std::lock_guard lk(forwardsM_);
  auto it = cancels_.find(key);
  if (it == cancels_.end()) return {};
  it->second();
  cancels_.erase(it);
  forwards_.erase(key);
  return {};
}

base::Result<std::vector<PortForward>> Forwarder::ListExposed(const base::Context&) {
  std::lock_guard lk(forwardsM_);
  std::vector<PortForward> out;
  for (const auto& [key, f] : forwards_) out.push_back(f->Port);
  return out;
}

}  // namespace norvak::osmason::forwarder
