/*
 * Wraps descriptor-based sockets as connections, exposes their descriptor for waiting, and cuts a
 * connection when a context ends. The helpers find a descriptor by casting to PollableConn, and a
 * connection that fails the cast gets a fallback answer. CancelGuard shares a locked state with
 * its context callback, so that either may finish first.
 */
#include "common/pkg/httpclient/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "base/strings.h"

namespace norvak::httpclient {
namespace {

// The socket's own address as "host:port" (empty for a Unix socket) and its network.
netconn::Addr LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // A failed query is not reported: the address then reads like that of a Unix socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"unix", ""};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return {"tcp", std::string(buf) + ":" + std::to_string(ntohs(in->sin_port))};
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    // Brackets keep the port apart from the colons of the address, as in "[::1]:8080".
    return {"tcp", base::Concat({"[", buf, "]:", std::to_string(ntohs(in6->sin6_port))})};
  }
  return {"unix", ""};
}

}  // namespace

std::unique_ptr<netconn::Conn> NewSocketConn(std::unique_ptr<netconn::FdConn> conn) {
  // Read before the descriptor is released, while the old connection still has it.
  std::string remote = conn->RemoteAddr().String();
  const int fd = conn->Release();
  netconn::Addr local = LocalOf(fd);
  auto out = std::make_unique<netconn::FdConn>(fd, local, netconn::Addr{local.network, std::move(remote)});
  // Without this, the number could be reused after Close, and a guard's shutdown would hit an
  // unrelated socket.
  out->KeepDescriptor();
  return out;
}

base::Result<size_t> ReadNow(netconn::Conn& conn, void* buf, size_t n) {
  auto* p = dynamic_cast<netconn::PollableConn*>(&conn);
  return p ? p->ReadNow(buf, n) : base::Result<size_t>(netconn::ErrUnsupported);
}

int PollFd(const netconn::Conn& conn) {
  auto* p = dynamic_cast<const netconn::PollableConn*>(&conn);
  return p ? p->PollFd() : -1;
}

bool IsTCP(const netconn::Conn& conn) {
  const int fd = PollFd(conn);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // The family comes from the socket itself; without a descriptor the answer is false.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

base::Error SetKeepAlive(netconn::Conn& conn, int period_seconds) {
  if (!IsTCP(conn)) return base::ErrInvalid;
  const int fd = PollFd(conn);
  int on = 1;
  // The period is both the idle time and the gap between probes: 30 means a first probe after 30
  // quiet seconds, then one every 30. If a later option fails, the earlier ones stay set.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period_seconds, sizeof(period_seconds)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period_seconds, sizeof(period_seconds)) != 0) {
    return base::Wrap(base::Errno(errno), "setsockopt");
  }
  return {};
}

// A null conn means the guard is gone. The mutex is held during the cut too, so the destructor
// waits for it.
struct CancelGuard::State {
  std::mutex m;
  netconn::Conn* conn = nullptr;
  int fd = -1;
  bool fired = false;
};

CancelGuard::CancelGuard(const base::Context& ctx, netconn::Conn& conn) : state_(std::make_shared<State>()) {
  // Set before registering, since the callback may need both as soon as it is registered.
  state_->conn = &conn;
  state_->fd = PollFd(conn);
  stop_ = base::AfterFunc(ctx, [state = state_] {
    std::lock_guard lock(state->m);
    if (!state->conn) return;
    state->fired = true;
    // A shutdown also ends a wait that a deadline cannot reach (a child's pipe, whose
    // deadlines do nothing); a connection without a descriptor keeps its deadlines.
    if (state->fd >= 0) {
      ::shutdown(state->fd, SHUT_RDWR);
    } else {
      state->conn->SetDeadline(base::FromUnixNano(1)).IgnoreError();  // the cut is what counts
    }
  });
}

CancelGuard::~CancelGuard() {
  // Unregistering comes first; a callback already under way then either finishes before the lock
  // is taken or finds conn null and does nothing.
  if (stop_) stop_();
  std::lock_guard lock(state_->m);
  state_->conn = nullptr;
}

bool CancelGuard::Fired() const {
  std::lock_guard lock(state_->m);
  return state_->fired;
}

}  // namespace norvak::httpclient
