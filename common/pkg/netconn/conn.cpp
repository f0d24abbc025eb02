#include "common/pkg/netconn/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace norvak::netconn {
namespace {

class timeoutError : public base::ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
};

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
}

}  // namespace

const base::Error ErrTimeout = base::Error(std::make_shared<timeoutError>());

bool IsTimeout(const base::Error& err) { return base::As<timeoutError>(err) != nullptr; }

FdConn::FdConn(int fd, Addr local, Addr remote, base::Error closed_err)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)), closed_err_(std::move(closed_err)) {
  rd_.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wr_.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
  ::close(rd_.wake_fd);
  ::close(wr_.wake_fd);
}

bool FdConn::BeginOp() {
  std::lock_guard lock(m_);
  if (closed_) return false;
  ++ops_;
  return true;
}

void FdConn::EndOp() {
  std::lock_guard lock(m_);
  if (--ops_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error FdConn::Wait(Direction& dir, short events) {
  while (true) {
    {
      std::lock_guard lock(m_);
      if (closed_) return closed_err_;
    }
    int timeout = -1;
    if (int64_t dl = dir.deadline_ns.load(); dl != 0) {
      int64_t left = dl - base::UnixNano(base::Now());
      if (left <= 0) return ErrTimeout;
      timeout = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {dir.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return base::Errno(errno);
    if (fds[1].revents) Drain(dir.wake_fd);  // a deadline change or Close: look again
    if (fds[0].revents && !fds[1].revents) return {};
  }
}

base::Result<size_t> FdConn::Read(void* buf, size_t n) {
  if (!BeginOp()) return closed_err_;
  struct Guard {
    FdConn* c;
    ~Guard() { c->EndOp(); }
  } guard{this};
  while (true) {
    if (auto err = Wait(rd_, POLLIN)) return err;
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return n == 0 ? base::Result<size_t>(size_t{0}) : base::Result<size_t>(base::ErrEOF);
    if (errno == EAGAIN || errno == EINTR) continue;
    return base::Errno(errno);
  }
}

base::Result<size_t> FdConn::Write(const void* buf, size_t n) {
  if (!BeginOp()) return closed_err_;
  struct Guard {
    FdConn* c;
    ~Guard() { c->EndOp(); }
  } guard{this};
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (auto err = Wait(wr_, POLLOUT)) return err;
    size_t len = n - done;
    if (write_chunk_ && len > write_chunk_) len = write_chunk_;
    ssize_t put = ::send(fd_, p + done, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd_, p + done, len);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return base::Errno(errno);
  }
  return done;
}

base::Error FdConn::Close() {
  {
    std::lock_guard lock(m_);
    if (closed_) return closed_err_;
    closed_ = true;
    if (ops_ == 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now, not when the last operation leaves
    }
  }
  Signal(rd_.wake_fd);
  Signal(wr_.wake_fd);
  return {};
}

base::Error FdConn::Shutdown(int how) {
  if (!BeginOp()) return closed_err_;
  base::Error err;
  if (::shutdown(fd_, how) != 0) err = base::Errno(errno);
  EndOp();
  return err;
}

base::Error FdConn::CloseWrite() { return Shutdown(SHUT_WR); }
base::Error FdConn::CloseRead() { return Shutdown(SHUT_RD); }

base::Error FdConn::SetDirDeadline(Direction& dir, base::Time t) {
  dir.deadline_ns.store(base::UnixNano(t));
  Signal(dir.wake_fd);
  return {};
}

base::Error FdConn::SetReadDeadline(base::Time t) { return SetDirDeadline(rd_, t); }
base::Error FdConn::SetWriteDeadline(base::Time t) { return SetDirDeadline(wr_, t); }
base::Error FdConn::SetDeadline(base::Time t) {
  if (auto err = SetDirDeadline(rd_, t)) return err;
  return SetDirDeadline(wr_, t);
}

std::unique_ptr<FdConn> FromPlatform(std::unique_ptr<platform::Conn> conn, std::string network) {
  Addr remote{network, conn->RemoteAddr()};
  Addr local{std::move(network), ""};
  return std::make_unique<FdConn>(conn->Release(), std::move(local), std::move(remote));
}

PlatformListener::PlatformListener(std::unique_ptr<platform::Listener> l, std::string network)
    : l_(std::move(l)), network_(std::move(network)) {}

base::Result<std::unique_ptr<Conn>> PlatformListener::Accept(const base::Context& ctx) {
  auto conn = l_->Accept(ctx);
  if (!conn.ok()) return conn.error();
  auto out = FromPlatform(std::move(*conn), network_);
  return std::unique_ptr<Conn>(std::move(out));
}

base::Error PlatformListener::Close() { return l_->Close(); }

Addr PlatformListener::Addr() const { return {network_, l_->Addr()}; }

}  // namespace norvak::netconn
