/*
 * Does blocking scatter reads and gathered writes on a socket descriptor, and lets a context's end
 * or another thread cut them short. The cut is a shutdown of the socket, which wakes a blocked
 * call. A guard shared with the context's callback holds the descriptor's number while it may be
 * shut down; clearing it under the mutex comes before the descriptor is closed or handed on.
 * ErrorOf then turns what the I/O reported into the package's errors.
 */
#include "common/pkg/ipc/beast_glue.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>

namespace norvak::ipc {

namespace {

// A descriptor handed over in non-blocking mode is waited on rather than failed.
bool WaitReady(int fd, short events) {
  // Waits without a limit. Hang-up and error events end the poll too, so a shutdown wakes it and
  // the repeated read or write reports the outcome.
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

size_t ConnStream::Socket::ReadPieces(const httpclient::IoPieces& v, boost::system::error_code& ec) {
  iovec iov[httpclient::IoPieces::kMax];
  for (size_t i = 0; i < v.count; ++i) iov[i] = {v.pieces[i].base, v.pieces[i].len};
  for (;;) {
    if (read_deadline_ != std::chrono::steady_clock::time_point{}) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of timing out early. Nothing left counts
      // as a timeout without a poll, since a negative timeout would wait forever.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
    ssize_t n = ::readv(fd_, iov, static_cast<int>(v.count));
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd_, POLLIN)) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

size_t ConnStream::Socket::WritePieces(const httpclient::IoPieces& v, boost::system::error_code& ec) {
  iovec iov[httpclient::IoPieces::kMax];
  for (size_t i = 0; i < v.count; ++i) iov[i] = {v.pieces[i].base, v.pieces[i].len};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = v.count;
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer show as EPIPE instead of a SIGPIPE that could end the
    // process. The count returned may be less than the pieces hold.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd_, POLLOUT)) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

ConnStream::ConnStream(const base::Context& ctx, std::unique_ptr<netconn::FdConn> conn)
    : ConnStream(ctx, conn->Release()) {}

ConnStream::ConnStream(const base::Context& ctx, int fd) : ctx_(ctx), guard_(std::make_shared<Guard>()), socket_(fd) {
  guard_->fd = socket_.fd_;
  // The callback holds the guard, not the stream, so one that runs late still finds a live mutex
  // and an fd of -1.
  stop_watch_ = base::AfterFunc(ctx_, [guard = guard_] {
    std::lock_guard lock(guard->m);
    if (guard->fd >= 0) ::shutdown(guard->fd, SHUT_RDWR);
  });
}

ConnStream::~ConnStream() {
  if (stop_watch_) stop_watch_();
  // Closing under the lock keeps a late shutdown from hitting an unrelated descriptor that got the
  // same number.
  std::lock_guard lock(guard_->m);
  guard_->fd = -1;
  if (socket_.fd_ >= 0) ::close(socket_.fd_);
}

int ConnStream::ReleaseFd() {
  // Stopped before the context's cut ran: the descriptor was never shut down.
  const bool uncut = !stop_watch_ || stop_watch_();
  std::lock_guard lock(guard_->m);
  guard_->fd = -1;
  // On -1 the descriptor stays in socket_, and the destructor closes it.
  if (!uncut || ctx_.IsDone()) return -1;
  return std::exchange(socket_.fd_, -1);
}

void ConnStream::Interrupt() {
  std::lock_guard lock(guard_->m);
  if (guard_->fd >= 0) ::shutdown(guard_->fd, SHUT_RDWR);
}

base::Error ConnStream::ErrorOf(const boost::system::error_code& ec) const {
  // Checked first because a cut by the context looks like an ordinary end of stream. A passed read
  // deadline is a system error and comes out as ETIMEDOUT.
  if (ctx_.IsDone()) return ctx_.Err();
  if (ec == boost::beast::http::error::end_of_stream || ec == boost::asio::error::eof) return base::ErrEOF;
  if (ec == boost::beast::http::error::partial_message) return base::ErrUnexpectedEOF;
  if (ec.category() == boost::system::system_category()) return base::Errno(ec.value());
  return base::Error::New(ec.message());
}

bool IsConnectionClosed(const base::Error& err) {
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF) || base::Is(err, base::ErrClosed)) {
    return true;
  }
  int code = base::ErrnoOf(err);
  return code == EPIPE || code == ECONNRESET;
}

}  // namespace norvak::ipc
