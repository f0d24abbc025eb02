#include "platform/netconn/socket_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "platform/netconn/nodelay.h"

namespace norvak::netconn {

namespace {

// An unnamed peer, as every pipe client is, reads "@"; a peer bound to a path (a relay that
// speaks for another party) reads its path, so that servers can tell it apart.
std::string UnixPeerText(const sockaddr_storage& ss, socklen_t len) {
  const auto& un = reinterpret_cast<const sockaddr_un&>(ss);
  const socklen_t base = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  if (len <= base || un.sun_path[0] == '\0') return "@";
  return std::string(un.sun_path, strnlen(un.sun_path, static_cast<size_t>(len - base)));
}

// The network that a listening socket belongs to.
std::string NetworkOf(int fd) {
  sockaddr_storage own{};
  socklen_t own_len = sizeof(own);
  return getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0 && own.ss_family == AF_UNIX ? "unix"
                                                                                                       : "tcp";
}

template <typename To, typename From>
std::optional<base::Result<std::unique_ptr<To>>> Upcast(std::optional<base::Result<std::unique_ptr<From>>> r) {
  if (!r) return std::nullopt;
  if (!r->ok()) return base::Result<std::unique_ptr<To>>(r->error());
  return base::Result<std::unique_ptr<To>>(std::move(**r));
}

}  // namespace

base::Error SocketOpError(std::string_view op, std::string_view net, std::string_view addr, std::string_view step,
                          int code) {
  std::string msg(op);
  msg += ' ';
  msg += net;
  msg += ' ';
  msg += addr;
  msg += ": ";
  msg += step;
  return base::Wrap(base::Errno(code), msg);
}

std::string InetAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
    return base::Concat({"[", buf, "]:", std::to_string(ntohs(v6->sin6_port))});
  }
  auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
}

SocketListener::SocketListener(int fd, std::string addr, PeerCheck check, std::string unlinkPath)
    : fd_(fd),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      addr_(std::move(addr)),
      check_(std::move(check)),
      unlinkPath_(std::move(unlinkPath)),
      network_(NetworkOf(fd)) {}

SocketListener::~SocketListener() {
  Close().IgnoreError();  // nobody is left to hear of a failed close
  // Close keeps the descriptor for waiting accepts; without this the socket and its port
  // outlived the listener.
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SocketListener::OnRefused(RefusalReporter reporter) {
  std::lock_guard lock(m_);
  reporter_ = std::move(reporter);
}

std::string SocketListener::Network() const {
  std::lock_guard lock(m_);
  return network_;
}

void SocketListener::SetNetwork(std::string network) {
  std::lock_guard lock(m_);
  network_ = std::move(network);
}

netconn::Addr SocketListener::Addr() const { return {Network(), addr_}; }

base::Result<std::unique_ptr<Conn>> SocketListener::Accept(const base::Context& ctx) {
  auto conn = AcceptSocket(ctx);
  if (!conn.ok()) return conn.error();
  return std::unique_ptr<Conn>(std::move(*conn));
}

std::optional<base::Result<std::unique_ptr<Conn>>> SocketListener::TryAccept() {
  return Upcast<Conn>(TryAcceptSocket());
}

base::Result<std::unique_ptr<FdConn>> SocketListener::AcceptSocket(const base::Context& ctx) {
  for (;;) {
    int lfd;
    {
      std::lock_guard lock(m_);
      if (closed_) return base::ErrClosed;
      lfd = fd_;
    }
    pollfd fds[3] = {{lfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    if (fds[1].revents != 0) return base::ErrClosed;
    if (ctx.IsDone()) return ctx.Err();
    if (auto conn = AcceptOne(lfd)) return std::move(*conn);
  }
}

base::Result<std::unique_ptr<FdConn>> SocketListener::AcceptSocket() {
  for (;;) {
    int lfd;
    {
      std::lock_guard lock(m_);
      if (closed_) return base::ErrClosed;
      lfd = fd_;
    }
    if (auto conn = AcceptOne(lfd)) {
      // A connection that waited in the backlog is still handed out after the shutdown
      // of the socket.
      std::lock_guard lock(m_);
      if (closed_) return base::ErrClosed;
      return std::move(*conn);
    }
    // Only a descriptor handed over in non-blocking mode gets here without a connection
    // waiting: it is waited on like in the other form.
    if (errno != EAGAIN && errno != EWOULDBLOCK) continue;
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno);
  }
}

std::optional<base::Result<std::unique_ptr<FdConn>>> SocketListener::TryAcceptSocket() {
  int lfd;
  {
    std::lock_guard lock(m_);
    if (closed_) return base::Result<std::unique_ptr<FdConn>>(base::ErrClosed);
    lfd = fd_;
  }
  // Both forms of Accept cope with a non-blocking descriptor: they poll before they accept.
  const int flags = fcntl(lfd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    if (auto conn = AcceptOne(lfd)) return conn;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A listening socket that was shut down stays ready and fails a blocking accept with
      // EINVAL, but a non-blocking one with EAGAIN: an event loop would wake for it forever.
      pollfd p{lfd, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP))) return AcceptFailure(lfd, EINVAL);
      return std::nullopt;
    }
    // Refused, aborted or interrupted: the next one may be waiting.
  }
}

base::Result<std::unique_ptr<FdConn>> SocketListener::AcceptFailure(int lfd, int e) {
  std::lock_guard lock(m_);
  if (closed_) return base::ErrClosed;
  // A failed accept fills in no peer address: the listener's own socket tells the network.
  return SocketOpError("accept", NetworkOf(lfd), addr_, "accept", e);
}

std::optional<base::Result<std::unique_ptr<FdConn>>> SocketListener::AcceptOne(int lfd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int cfd = accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (cfd < 0) {
    int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) return std::nullopt;
    return AcceptFailure(lfd, e);
  }
  std::string remote = ss.ss_family == AF_UNIX ? UnixPeerText(ss, len) : InetAddrText(ss);
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) SetNoDelay(cfd);
  if (check_) {
    if (auto err = check_(cfd)) {
      ::close(cfd);
      RefusalReporter reporter;
      {
        std::lock_guard lock(m_);
        reporter = reporter_;
      }
      auto refusal = base::Wrap(err, "refused connection on " + addr_);
      if (reporter) {
        reporter(refusal);
      } else {
        std::fprintf(stderr, "%s\n", refusal.Message().c_str());
      }
      errno = 0;
      return std::nullopt;
    }
  }
  const std::string network = Network();
  return base::Result<std::unique_ptr<FdConn>>(
      std::make_unique<FdConn>(cfd, netconn::Addr{network, ""}, netconn::Addr{network, std::move(remote)}));
}

base::Error SocketListener::Close() {
  std::lock_guard lock(m_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof(one));
  // The descriptor stays open until destruction so that a concurrent poll never sees a
  // reused number; listening stops at once all the same.
  ::shutdown(fd_, SHUT_RDWR);
  if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
  return {};
}

}  // namespace norvak::netconn
