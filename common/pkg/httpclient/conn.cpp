#include "common/pkg/httpclient/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/strings.h"

namespace norvak::httpclient {
namespace {

class SocketConn : public Conn {
 public:
  SocketConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~SocketConn() override { ::close(fd_); }

  base::Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return base::ErrClosed;
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return closed_ ? base::ErrClosed : base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return closed_ ? base::ErrClosed : base::Wrap(base::Errno(errno), "read");
    }
  }

  base::Result<size_t> ReadNow(void* buf, size_t n) override {
    if (closed_) return base::ErrClosed;
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return closed_ ? base::ErrClosed : base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrNotReady;
      return closed_ ? base::ErrClosed : base::Wrap(base::Errno(errno), "read");
    }
  }

  base::Error Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      if (closed_) return base::ErrClosed;
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put >= 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pf{fd_, POLLOUT, 0};
        ::poll(&pf, 1, -1);
        continue;
      }
      return closed_ ? base::ErrClosed : base::Wrap(base::Errno(errno), "write");
    }
    return {};
  }

  // The descriptor stays open until destruction so that threads still blocked on it never
  // see a reused number; shutting it down wakes them.
  base::Error Close() override {
    if (closed_.exchange(true)) return base::ErrClosed;
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  base::Error CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return base::Wrap(base::Errno(errno), "shutdown");
    return {};
  }

  int Fd() const override { return fd_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<size_t> Conn::ReadNow(void*, size_t) { return ErrUnsupported; }

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return base::Concat({"[", buf, "]:", std::to_string(ntohs(in6->sin6_port))});
  }
  return "";
}

bool Conn::IsTCP() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

base::Error Conn::SetKeepAlive(int period_seconds) {
  if (!IsTCP()) return base::ErrInvalid;
  int on = 1;
  if (::setsockopt(Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &period_seconds, sizeof(period_seconds)) != 0 ||
      ::setsockopt(Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &period_seconds, sizeof(period_seconds)) != 0) {
    return base::Wrap(base::Errno(errno), "setsockopt");
  }
  return {};
}

std::unique_ptr<Conn> NewSocketConn(std::unique_ptr<platform::Conn> conn) {
  std::string remote = conn->RemoteAddr();
  return std::make_unique<SocketConn>(conn->Release(), std::move(remote));
}

struct CancelGuard::State {
  std::mutex m;
  int fd = -1;
  bool fired = false;
};

CancelGuard::CancelGuard(const base::Context& ctx, Conn& conn) : state_(std::make_shared<State>()) {
  state_->fd = conn.Fd();
  stop_ = base::AfterFunc(ctx, [state = state_] {
    std::lock_guard lock(state->m);
    if (state->fd < 0) return;
    state->fired = true;
    ::shutdown(state->fd, SHUT_RDWR);
  });
}

CancelGuard::~CancelGuard() {
  if (stop_) stop_();
  std::lock_guard lock(state_->m);
  state_->fd = -1;
}

bool CancelGuard::Fired() const {
  std::lock_guard lock(state_->m);
  return state_->fired;
}

}  // namespace norvak::httpclient
