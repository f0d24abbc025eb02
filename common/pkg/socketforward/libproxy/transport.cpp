#include "common/pkg/socketforward/libproxy/transport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace norvak::socketforward::libproxy {

namespace {

bool IsSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// A socket reports room for writing only while a good part of its buffer is free (half of it
// for a Unix socket), far more than a frame's head.
bool RoomNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
}

// The system call is tried first and a call that would block polls the descriptor together
// with a wake-up descriptor that Close signals. A socket is asked not to block call by call
// rather than sleeping in the call: a reader asleep in a blocking receive shares its wait
// queue with writers and is woken each time the peer frees room for our sends, which on a
// busy link is every few kilobytes; a poll for input is not. Pipes are made non-blocking.
// Close never closes a descriptor under the feet of a call in progress.
class FdTransport : public Transport {
 public:
  FdTransport(int rfd, int wfd)
      : rfd_(rfd), wfd_(wfd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sockets_(IsSocket(rfd) && IsSocket(wfd)) {
    if (sockets_) {
      // One link carries every channel's window: with the default buffer the sender and
      // the peer's receive loop take turns every couple of hundred kilobytes, and each
      // turn waits for a thread to be scheduled, which on a busy machine costs more than
      // the copy. The kernel caps the size at its own limit.
      int size = kSocketBuffer;
      ::setsockopt(wfd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(rfd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    for (int fd : {rfd_, wfd_}) {
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, sockets_ ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    }
  }
  ~FdTransport() override {
    Close().IgnoreError();
    if (wake_ >= 0) ::close(wake_);
  }

  base::Result<size_t> Read(void* buf, size_t n) override {
    iovec iov{buf, n};
    return Readv(&iov, 1);
  }

  base::Result<size_t> Readv(const iovec* iov, int count) override {
    std::lock_guard lk(read_mu_);
    for (;;) {
      if (closed_) return base::ErrClosed;
      ssize_t r = sockets_ ? RecvSocket(iov, count) : ::readv(rfd_, iov, count);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return closed_ ? base::ErrClosed : base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Errno(errno);
      if (auto err = Wait(rfd_, POLLIN)) return err;
    }
  }

  size_t Available() override {
    std::lock_guard lk(read_mu_);
    int n = 0;
    if (closed_ || ::ioctl(rfd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  Readiness WaitReadable(int other_fd, int timeout_ms) override {
    // Shared: the descriptor stays open while it is polled, without holding back readers.
    std::shared_lock lk(fd_mu_);
    return WaitOnDescriptor(rfd_, wake_, other_fd, timeout_ms, closed_);
  }

  bool WritableNow() override {
    std::shared_lock lk(fd_mu_);
    return !closed_ && sockets_ && RoomNow(wfd_);
  }

  base::Error Writev(const iovec* iov, int count) override {
    std::lock_guard lk(write_mu_);
    std::vector<iovec> rest(iov, iov + count);
    size_t first = 0;
    while (first < rest.size()) {
      if (closed_) return base::ErrClosed;
      const int k = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
      ssize_t w = WriteSome(rest.data() + first, k);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return base::Errno(errno);
        if (auto err = Wait(wfd_, POLLOUT)) return err;
        continue;
      }
      // Step over what went out, splitting the entry that was written in part.
      size_t left = static_cast<size_t>(w);
      while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
      if (left > 0) {
        rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
        rest[first].iov_len -= left;
      }
      while (first < rest.size() && rest[first].iov_len == 0) first++;
    }
    return {};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    // The peer sees the end at once, even while a descriptor is shared with a child.
    ::shutdown(wfd_, SHUT_RDWR);
    if (rfd_ != wfd_) ::shutdown(rfd_, SHUT_RDWR);
    base::Error err;
    {
      std::lock_guard lk(write_mu_);
      if (wfd_ != rfd_ && ::close(wfd_) != 0) err = base::Errno(errno);
    }
    std::lock_guard lk(read_mu_);
    std::unique_lock fl(fd_mu_);
    if (::close(rfd_) != 0 && !err) err = base::Errno(errno);
    return err;
  }

 private:
  ssize_t RecvSocket(const iovec* iov, int count) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return ::recvmsg(rfd_, &msg, MSG_DONTWAIT);
  }

  // A gone peer must fail the write, not kill the process with SIGPIPE.
  ssize_t WriteSome(const iovec* iov, int k) {
    if (sockets_) {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov);
      msg.msg_iovlen = static_cast<size_t>(k);
      return ::sendmsg(wfd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    netconn::SigpipeHold hold;
    return ::writev(wfd_, iov, k);
  }

  base::Error Wait(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errno(errno);
      if (p[1].revents != 0) return base::ErrClosed;
      return {};
    }
  }

  static constexpr int kSocketBuffer = 4 << 20;
  const int rfd_, wfd_, wake_;
  const bool sockets_;
  std::atomic<bool> closed_{false};
  std::mutex read_mu_, write_mu_;
  std::shared_mutex fd_mu_;  // held while the read descriptor is polled outside a read
};

// Over a connection: a socket's (an FdConn) is read and written as the descriptor allows,
// with gathered writes, and watched by threads that do not read it, which lets channel
// threads take turns at reading the link; anything else (a channel of an outer multiplexer)
// one call at a time.
class ConnTransport : public Transport {
 public:
  explicit ConnTransport(std::shared_ptr<netconn::Conn> c)
      : c_(std::move(c)), fd_(dynamic_cast<netconn::FdConn*>(c_.get())), paired_(dynamic_cast<netconn::PairedConn*>(fd_)),
        watch_(fd_ && IsSocket(fd_->Fd())) {
    // Every write of the multiplexer goes through Writev or SpliceOut, which tell of it.
    if (paired_) paired_->ReportsWrites();
    if (watch_) {
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      int type = 0;
      socklen_t tlen = sizeof type;
      unix_ = ::getsockname(fd_->Fd(), reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_UNIX &&
              ::getsockopt(fd_->Fd(), SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM;
    }
  }
  ~ConnTransport() override {
    if (wake_ >= 0) ::close(wake_);
  }

  base::Result<size_t> Read(void* buf, size_t n) override { return c_->Read(buf, n); }

  base::Result<size_t> Readv(const iovec* iov, int count) override {
    if (fd_) return fd_->Readv(iov, count);
    return count > 0 ? c_->Read(iov[0].iov_base, iov[0].iov_len) : base::Result<size_t>(size_t{0});
  }

  size_t Available() override {
    std::shared_lock lk(watch_mu_);
    int n = 0;
    if (!watch_ || closed_ || ::ioctl(fd_->Fd(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  Readiness WaitReadable(int other_fd, int timeout_ms) override {
    if (!watch_) return Readiness::Unsupported;
    // The descriptor stays open while it is watched: Close waits for the watchers, which
    // its signal sends away.
    std::shared_lock lk(watch_mu_);
    return WaitOnDescriptor(fd_->Fd(), wake_, other_fd, timeout_ms, closed_);
  }

  bool WritableNow() override {
    std::shared_lock lk(watch_mu_);
    return watch_ && !closed_ && RoomNow(fd_->Fd());
  }

  void OnPeerWrote(std::function<void(size_t)> fn) override {
    if (paired_) paired_->OnPeerWrote(std::move(fn));
  }

  bool PeerReportsWrites() override { return paired_ && paired_->PeerReportsWrites(); }

  Readiness WaitHangup(int other_fd) override {
    if (!watch_) return Readiness::Unsupported;
    std::shared_lock lk(watch_mu_);
    return WaitOnDescriptor(fd_->Fd(), wake_, other_fd, -1, closed_, POLLRDHUP);
  }

  base::Error Writev(const iovec* iov, int count) override {
    // A descriptor takes the frames of a batch as they lie, in one gathered write.
    if (fd_) {
      auto w = fd_->Writev(iov, count);
      if (!w.ok()) return w.error();
      if (paired_) paired_->Wrote(*w);
      return {};
    }
    // Otherwise small pieces are joined, so that one write carries a whole batch and the
    // frames of concurrent senders stay whole.
    std::string joined;
    for (int i = 0; i < count; ++i) joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    auto w = c_->Write(joined.data(), joined.size());
    return w.ok() ? base::Error{} : w.error();
  }

  bool CanSplice() override {
    std::shared_lock lk(watch_mu_);
    if (watch_ && !closed_ && !sized_.exchange(true)) {
      // Spliced frames are charged to the socket by their pages: the default buffer holds
      // fewer of them than of copied ones, and sender and reader then take turns.
      int size = 4 << 20;
      ::setsockopt(fd_->Fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd_->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return watch_;
  }

  base::Result<size_t> SpliceIn(int pipe_w, size_t n) override {
    std::shared_lock lk(watch_mu_);
    if (!watch_ || closed_ || !unix_) return base::Errno(EINVAL);
    return SpliceUnixIn(fd_->Fd(), pipe_w, n);
  }

  base::Error SpliceOut(int pipe_r, size_t n) override {
    {
      // Close signals the wake-up before it waits for the shared lock to be let go.
      std::shared_lock lk(watch_mu_);
      if (!watch_ || closed_) return base::ErrClosed;
      if (auto err = SpliceSocketOut(fd_->Fd(), wake_, closed_, pipe_r, n)) return err;
    }
    if (paired_) paired_->Wrote(n);
    return {};
  }

  base::Error Close() override {
    std::unique_lock<std::shared_mutex> watchers;
    if (watch_) {
      closed_ = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
      watchers = std::unique_lock(watch_mu_);
    }
    // A channel's own Close leaves its reader waiting; ending the reading side wakes it.
    if (auto* mc = dynamic_cast<MultiplexedConn*>(c_.get())) mc->CloseRead().IgnoreError();
    c_->Close().IgnoreError();
    return {};
  }

 private:
  std::shared_ptr<netconn::Conn> c_;
  netconn::FdConn* const fd_;
  // A socket pair's end whose other end this process relays: told of each write, so that
  // the relay passes the frames on at once (see PairedConn).
  netconn::PairedConn* const paired_;
  const bool watch_;
  int wake_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<bool> sized_{false};
  // A Unix stream socket honours a splice's wish not to block, so the link can be spliced
  // from without making it non-blocking for its other readers.
  bool unix_ = false;
  std::shared_mutex watch_mu_;
};

}  // namespace

Transport::Readiness WaitOnDescriptor(int fd, int wake, int other_fd, int timeout_ms, const std::atomic<bool>& closed,
                                      short events) {
  pollfd p[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {other_fd, POLLIN, 0}};
  for (;;) {
    if (closed) return Transport::Readiness::Closed;
    int r = ::poll(p, other_fd >= 0 ? 3 : 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Transport::Readiness::Readable;  // the read reports the failure
    if (r == 0) return Transport::Readiness::TimedOut;
    if (p[1].revents != 0) return Transport::Readiness::Closed;
    if (p[0].revents != 0) return Transport::Readiness::Readable;
    return Transport::Readiness::Other;
  }
}

void MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

base::Result<size_t> SpliceSocketIn(int fd, int pipe_w, size_t n) {
  MakeNonBlocking(fd);
  return SpliceUnixIn(fd, pipe_w, n);
}

base::Result<size_t> SpliceUnixIn(int fd, int pipe_w, size_t n) {
  for (;;) {
    const ssize_t r = ::splice(fd, nullptr, pipe_w, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return base::Errno(errno);
  }
}

base::Error SpliceSocketOut(int fd, int wake, const std::atomic<bool>& closed, int pipe_r, size_t n) {
  MakeNonBlocking(fd);
  netconn::SigpipeHold hold;
  while (n > 0) {
    if (closed) return base::ErrClosed;
    const ssize_t w = ::splice(pipe_r, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE);
    if (w > 0) {
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return base::ErrUnexpectedEOF;  // the pipe lost bytes it held: cannot happen
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errno(errno);
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Errno(errno);
    if (p[1].revents != 0) return base::ErrClosed;
  }
  return {};
}

std::shared_ptr<Transport> NewFdTransport(int read_fd, int write_fd) {
  return std::make_shared<FdTransport>(read_fd, write_fd);
}

std::shared_ptr<Transport> NewConnTransport(std::shared_ptr<netconn::Conn> conn) {
  return std::make_shared<ConnTransport>(std::move(conn));
}

}  // namespace norvak::socketforward::libproxy
