#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"
#include "platform/conn.h"
#include "platform/netconn/nodelay.h"

namespace norvak::tunnelrycontrol::multiplex {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("tunnelrycontrol.multiplex"));
  return *log;
}

using socketforward::libproxy::MultiplexedConn;

bool isEOFOrBrokenPipe(const base::Error& err) {
  return base::Is(err, base::ErrEOF) || base::ErrnoOf(err) == EPIPE || base::Is(err, base::ErrClosed);
}

// One end of a socket pair whose other end is relayed to and from conn by a task of tasks,
// until either side ends.
base::Result<std::shared_ptr<netconn::Conn>> relayedSocket(base::TaskGroup& tasks, std::shared_ptr<netconn::Conn> conn) {
  const netconn::Addr addr{"unix", "data connection"};
  auto pair = netconn::NewSocketPair(addr, addr);
  if (!pair.ok()) return pair.error();
  std::shared_ptr<netconn::Conn> near = std::move(pair->first);
  std::shared_ptr<netconn::FdConn> far = std::move(pair->second);
  tasks.Go("tunnelry data relay", [conn = std::move(conn), far](const base::Context& c) {
    socketforward::ProxyStream(c, *conn, *far);
  });
  return std::shared_ptr<netconn::Conn>(near);
}

// The destination's socket address; false for an address of another size.
bool socketAddress(const Destination& d, sockaddr_storage& a, socklen_t& len) {
  if (d.IP.size() == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a);
    s->sin_family = AF_INET;
    s->sin_port = htons(d.Port);
    std::memcpy(&s->sin_addr, d.IP.data(), 4);
    len = sizeof(*s);
  } else if (d.IP.size() == 16) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(d.Port);
    std::memcpy(&s->sin6_addr, d.IP.data(), 16);
    len = sizeof(*s);
  } else {
    return false;
  }
  return true;
}

base::Error invalidAddress(const Destination& d) {
  return base::Errorf("dial: invalid address of %d bytes", static_cast<int64_t>(d.IP.size()));
}

// A connected socket towards the destination's address, or the dial error.
base::Result<int> dialIP(const Destination& d, int type) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!socketAddress(d, a, len)) return invalidAddress(d);
  int fd = ::socket(a.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int code = errno;
    ::close(fd);
    return base::Errorf("dial: %w", base::Errno(code));
  }
  if (type == SOCK_STREAM) netconn::SetNoDelay(fd);
  return fd;
}

// A TCP connection to the destination begun without waiting: the descriptor, connected or
// still connecting.
base::Result<int> beginTCP(const Destination& d) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!socketAddress(d, a, len)) return invalidAddress(d);
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 && errno != EINPROGRESS) {
    int code = errno;
    ::close(fd);
    return base::Errorf("dial: %w", base::Errno(code));
  }
  netconn::SetNoDelay(fd);
  return fd;
}

// Waits up to waitMs (-1: as long as the system's own connect) for a connection begun by
// beginTCP: its outcome, the descriptor blocking again as dialIP's; nullopt while it goes on.
std::optional<base::Error> finishTCP(int fd, int waitMs) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, waitMs);
  } while (n < 0 && errno == EINTR && waitMs < 0);
  if (n < 0 && errno != EINTR) return base::Errorf("dial: %w", base::Errno(errno));
  if (n <= 0) return std::nullopt;  // a bounded wait cut short counts as one that ran out
  int code = 0;
  socklen_t len = sizeof code;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
  if (code != 0) return base::Errorf("dial: %w", base::Errno(code));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return base::Error();
}

// A connection to a Unix socket made without waiting: a listener accepts at once or refuses,
// so only one whose queue is full, or that is gone, is left (-1) to the dial that retries.
int quickUnix(const std::string& path) {
  sockaddr_un a{};
  if (path.empty() || path.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string ipPort(const Destination& d) {
  char host[INET6_ADDRSTRLEN] = {};
  if (d.IP.size() == 4) {
    ::inet_ntop(AF_INET, d.IP.data(), host, sizeof(host));
    return base::Sprintf("%s:%d", host, d.Port);
  }
  if (d.IP.size() == 16) ::inet_ntop(AF_INET6, d.IP.data(), host, sizeof(host));
  return base::Sprintf("[%s]:%d", host, d.Port);
}

// From the destination's socket to the channel until either fails or `over` is set (a socket
// shut down to end the flow reads as empty datagrams). Datagrams that wait together go as
// records in one write, each received behind its head with no copy.
base::Error udpToChannel(socketforward::libproxy::UDPEncapsulator& channel, int fd, const std::atomic<bool>& over) {
  constexpr size_t head = socketforward::libproxy::kPlainDatagramHead;
  std::vector<char> buf(forwarder::kUDPBatchBytes + head + forwarder::kUDPBufferSize);
  for (;;) {
    size_t end = 0;
    base::Error failed;  // after the datagrams received before it have gone
    for (int flags = 0; end < forwarder::kUDPBatchBytes; flags = MSG_DONTWAIT) {
      auto n = ::recv(fd, buf.data() + end + head, forwarder::kUDPBufferSize, flags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (over) return {};
      if (n < 0) {
        failed = base::Errorf("unable to read UDP: %v", base::Errno(errno));
        break;
      }
      socketforward::libproxy::PutPlainDatagramHead(buf.data() + end, static_cast<size_t>(n));
      end += head + static_cast<size_t>(n);
    }
    if (end > 0) {
      if (auto w = channel.WriteRecords(buf.data(), end, true); !w.ok()) {
        return base::Errorf("unable to write UDP: %v", w.error());
      }
    }
    if (failed) return failed;
  }
}

base::Error handleUnixConnection(const base::Context& ctx, std::shared_ptr<MultiplexedConn> channel,
                                 const std::string& path) {
  auto start = base::Now();
  for (;;) {
    auto c = platform::DialUnix(ctx, path);
    if (c.ok()) {
      auto conn = std::move(*c);
      socketforward::ProxyStream(ctx, *channel, *conn);
      return {};
    }
    if (base::ErrnoOf(c.error()) != ECONNREFUSED) {
      return base::Errorf("can't forward traffic to backend unix/%v: %s", path, c.error());
    }
    if (base::Now() - start > std::chrono::seconds(120)) {
      Log().Errorf("failed to connect to %s after 120s. The server appears to be down.", path);
      return c.error();
    }
    Log().Infof("%s appears to not be started yet: will retry in 5s", path);
    if (ctx.WaitFor(std::chrono::seconds(5))) return ctx.Err();
  }
}

// Relays a channel to its TCP destination once the connection is made (err unset), else
// reports the failure as a dial's and closes both.
void relayTCP(const base::Context& ctx, const std::shared_ptr<MultiplexedConn>& channel, const Destination& d, int fd,
              const base::Error& err) {
  if (err) {
    if (fd >= 0) ::close(fd);
    if (!errIsConnectionRefused(err)) Log().Errorf("forwarding traffic to backend tcp/%v: %s", ipPort(d), err);
    channel->Close().IgnoreError();  // every way out closes the channel
    return;
  }
  netconn::FdConn target(fd, {"tcp", ""}, {"tcp", ipPort(d)});
  socketforward::ProxyStream(ctx, *channel, target);
}

}  // namespace

bool errIsConnectionRefused(const base::Error& err) {
  auto text = err.Message();
  return text.size() >= 18 && text.ends_with("connection refused");
}

Forwarder::Forwarder(forwarder::Factory factory) {
  agent_ = std::make_unique<forwarder::Forwarder>(
      [this](const base::Context& ctx, const Destination& d) { return Dial(ctx, d); }, std::move(factory));
}

void Forwarder::SetMux(std::shared_ptr<Multiplexer> mux) {
  std::lock_guard lk(slot_->muxM);
  if (mux) Log().Infof("established connection to tunnelry-forwarder");
  slot_->mux = std::move(mux);
  slot_->muxC.notify_all();
}

std::shared_ptr<Multiplexer> Forwarder::Mux(const base::Context& ctx) {
  std::unique_lock lk(slot_->muxM);
  if (slot_->mux) return slot_->mux;
  auto stop = base::AfterFunc(ctx, [s = slot_] {
    std::lock_guard l(s->muxM);
    s->muxC.notify_all();
  });
  slot_->muxC.wait(lk, [&] { return slot_->mux != nullptr || ctx.IsDone(); });
  auto m = slot_->mux;
  lk.unlock();
  stop();
  return m;
}

bool Forwarder::Connected() {
  std::lock_guard lk(slot_->muxM);
  return slot_->mux != nullptr;
}

base::Result<forwarder::Channel> Forwarder::Dial(const base::Context& ctx, const Destination& d) {
  auto m = Mux(ctx);
  if (!m) return ctx.Err();
  auto c = m->DialContext(ctx, d);
  if (!c.ok()) return c.error();
  return forwarder::Channel(std::move(*c));
}

base::Error Forwarder::DumpState(const base::Context&, logger::Writer& w) { return Mux()->DumpState(w); }

void Forwarder::ListenOnListener(const base::Context& ctx, netconn::Listener& l, const std::string& name) {
  std::mutex slot_m;
  std::shared_ptr<netconn::Conn> last;
  auto watcher = base::AfterFuncScoped(ctx, [&] {
    std::lock_guard lk(slot_m);
    if (last) last->Close().IgnoreError();  // ends the data connection being served
  });
  while (!ctx.IsDone()) {
    Log().Infof("listening on %s for data connection", name);
    auto c = socket::AcceptWithContext(ctx, l);
    if (!c.ok()) {
      if (ctx.IsDone()) break;
      Log().Infof("unable to accept connection on %s: %s", l.Addr().String(), c.error());
      continue;
    }
    std::shared_ptr<netconn::Conn> conn = std::move(*c);
    {
      std::lock_guard lk(slot_m);
      last = conn;
    }
    if (ctx.IsDone()) conn->Close().IgnoreError();  // the watcher may have run already
    Log().Infof("accepted data connection on %s", name);
    handleDataConn(ctx, conn, PeerType::Host);
  }
  watcher.Stop();
}

base::Result<std::shared_ptr<netconn::Conn>> Forwarder::connectOnce(const base::Context& ctx, const std::string& where,
                                                                     const DataDial& dial) {
  auto start = base::Now();
  auto last_complaint = start;
  Log().Infof("dialing %s for data connection", where);
  for (;;) {
    auto c = dial(ctx);
    if (c.ok()) {
      Log().Infof("connected data connection on %s after %s", where, base::Now() - start);
      return *c;
    }
    if (base::Now() - last_complaint > std::chrono::seconds(30)) {
      Log().Infof("unable to connect data on %s after %s: %s. Is the server restarting? Will retry every 100ms.", where,
                  base::Now() - start, c.error());
      last_complaint = base::Now();
    }
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return ctx.Err();
  }
}

base::Error Forwarder::Connect(const base::Context& ctx, const std::string& path) {
  return ConnectWith(ctx, path, [path](const base::Context& c) -> base::Result<std::shared_ptr<netconn::Conn>> {
    auto conn = platform::DialUnix(c, path);
    if (!conn.ok()) return conn.error();
    return std::shared_ptr<netconn::Conn>(std::move(*conn));
  });
}

base::Error Forwarder::ConnectWith(const base::Context& ctx, const std::string& where, const DataDial& dial) {
  while (!ctx.IsDone()) {
    auto conn = connectOnce(ctx, where, dial);
    if (!conn.ok()) return conn.error();
    {
      // Ends the data connection being served; released with the connection, so that the
      // next one is dialled without waiting for the context.
      auto watcher = base::AfterFunc(ctx, [c = *conn] { c->Close().IgnoreError(); });
      handleDataConn(ctx, *conn, PeerType::Engine);
    }
    Log().Infof("data connection closed. Will reconnect in 1s.");
    if (ctx.WaitFor(std::chrono::seconds(1))) return {};
  }
  return {};
}

void Forwarder::handleDataConn(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, PeerType role) {
  base::TaskGroup tasks(ctx);
  // A data connection carried in a channel of another multiplexer (the socket forwarder's)
  // cannot splice: every chunk would cross user memory twice more, joined into the outer
  // channel's frames. The channel is relayed to one end of a socket pair instead, both ways
  // spliced onto the outer link, and this multiplexer runs over the other end, whose
  // channels splice to and from their sockets as over any socket link.
  std::shared_ptr<netconn::Conn> link = conn;
  if (auto* outer = dynamic_cast<MultiplexedConn*>(conn.get())) {
    outer->SetReadBuffer(kDataConnectionWindow).IgnoreError();
    if (auto pair = relayedSocket(tasks, conn); pair.ok()) {
      link = *pair;
    } else {
      Log().Infof("data connection without a socket of its own, copied: %v", pair.error());
    }
  }
  auto mux = socketforward::libproxy::NewMultiplexer("local", socketforward::libproxy::NewConnTransport(link), role);
  if (!mux.ok()) {
    if (!isEOFOrBrokenPipe(mux.error())) Log().Errorf("error accepting multiplexer data connection: %v", mux.error());
    link->Close().IgnoreError();  // the link never came up
    conn->Close().IgnoreError();
    return;
  }
  auto m = *mux;
  m->SetTCPRelayWindow(kPortStreamWindow);
  SetMux(m);
  // This thread reads the link and serves each channel as it reads the Open, so that the
  // channel's grant goes out with no hand-off: the peer's first bytes wait for it. Serving must
  // therefore never wait. A container's port or a socket in the VM answers a connection at once:
  // such a channel's stream starts here, and only a destination slow to answer, or one that
  // failed (its Close is a write to the link), gets a thread.
  socketforward::ProxyStreams streams;
  base::Error err = socketforward::libproxy::RunAccepting(ctx, *m, [&](socketforward::libproxy::Accepted a) {
    auto ch = std::shared_ptr<MultiplexedConn>(std::move(a.conn));
    const Destination d = a.destination;
    if (d.Proto == socketforward::libproxy::ProtoUnix) {
      // The engine's socket: relayed from here too, a thread of its own only to wait and retry.
      if (int fd = quickUnix(d.Path); fd >= 0) {
        streams.Start(ctx, ch, std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", ""}, netconn::Addr{"unix", d.Path}));
        return;
      }
    }
    if (d.Proto != socketforward::libproxy::ProtoTCP) {
      tasks.Go("tunnelry channel", [ch, d](const base::Context& c) { handleChannel(c, ch, d); });
      return;
    }
    auto fd = beginTCP(d);
    std::optional<base::Error> ended = fd.ok() ? finishTCP(*fd, 0) : fd.error();
    if (!ended || *ended) {
      tasks.Go("tunnelry channel", [ch, d, fd = fd.ok() ? *fd : -1, ended](const base::Context& c) {
        relayTCP(c, ch, d, fd, ended ? *ended : *finishTCP(fd, -1));
      });
      return;
    }
    auto target = std::make_shared<netconn::FdConn>(*fd, netconn::Addr{"tcp", ""}, netconn::Addr{"tcp", ipPort(d)});
    streams.Start(ctx, ch, std::move(target));
  }, socketforward::libproxy::ServeOn::kReader);
  if (!ctx.IsDone() && !isEOFOrBrokenPipe(err)) {
    if (err == socketforward::libproxy::ErrMultiplexerNotRunning) {
      Log().Infof("connection multiplexer has shutdown");
    } else {
      Log().Errorf("error accepting subconnection: %v", err);
    }
  }
  SetMux(nullptr);
  m->Close().IgnoreError();  // the link is over
  link->Close().IgnoreError();  // the link is over
  conn->Close().IgnoreError();  // ends its relay, if it has one
}

void handleChannel(const base::Context& ctx, std::shared_ptr<MultiplexedConn> channel, const Destination& d) {
  switch (d.Proto) {
    case socketforward::libproxy::ProtoTCP: {
      auto fd = dialIP(d, SOCK_STREAM);
      relayTCP(ctx, channel, d, fd.ok() ? *fd : -1, fd.ok() ? base::Error() : fd.error());
      return;
    }
    case socketforward::libproxy::ProtoUDP: {
      auto addr = ipPort(d);
      auto fd = dialIP(d, SOCK_DGRAM);
      if (!fd.ok()) {
        Log().Infof("Failed to Dial UDP backend for %s: %v", addr, fd.error());
        break;
      }
      // The replies of a container may come faster than the channel takes them.
      forwarder::GrowUDPReceiveBuffer(*fd);
      Log().Infof("accepted UDP connection to %s\n", addr);
      // Shared with the wake-up at the context's end, which may run after this returns.
      struct flowEnd {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        void finish() {
          std::lock_guard lk(m);
          done = true;
          cv.notify_all();
        }
      };
      auto* datagrams = dynamic_cast<socketforward::libproxy::UDPEncapsulator*>(channel.get());
      if (!datagrams) {
        Log().Infof("Failed to Dial UDP backend for %s: not a datagram channel", addr);
        ::close(*fd);
        break;
      }
      auto end = std::make_shared<flowEnd>();
      auto stop_watch = base::AfterFunc(ctx, [end] { end->finish(); });
      std::atomic<bool> over{false};
      base::Task out("udp to host", [&] {
        if (auto err = udpToChannel(*datagrams, *fd, over)) Log().Infof("from %s to host: %v", addr, err);
        end->finish();
      });
      base::Task in("udp from host", [&] {
        if (auto err = forwarder::SendDatagrams(*datagrams, *fd, nullptr, 0, false)) {
          Log().Infof("from host to %s: %v", addr, err);
        }
        end->finish();
      });
      {
        std::unique_lock lk(end->m);
        end->cv.wait(lk, [&] { return end->done; });
      }
      stop_watch();
      Log().Infof("closing UDP connection to %s\n", addr);
      over = true;
      ::shutdown(*fd, SHUT_RDWR);
      channel->Close().IgnoreError();  // the flow is over
      out.Join();
      in.Join();
      ::close(*fd);
      return;
    }
    case socketforward::libproxy::ProtoUnix:
      if (auto err = handleUnixConnection(ctx, channel, d.Path)) Log().Infof("closing Unix proxy because %v", err);
      break;
    default:
      Log().Infof("Unknown protocol: %d", static_cast<int>(d.Proto));
  }
  channel->Close().IgnoreError();  // every way out closes the channel
}

}  // namespace norvak::tunnelrycontrol::multiplex
