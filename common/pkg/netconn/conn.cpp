/*
 * Wraps a file descriptor as a connection with deadlines and a Close that may come from another
 * thread. Reads and writes register with BeginOp, try the system call through Once, and on a
 * socket that would block sleep in Wait until the descriptor is ready, the deadline passes or an
 * eventfd wakes them. Each direction has its own deadline and eventfd, so changing one does not
 * disturb the other. The mutex guards the closed flag and the count of running operations, which
 * together decide who closes the descriptor. At the end, platform connections and listeners are
 * adapted to this interface.
 */
#include "common/pkg/netconn/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace norvak::netconn {
namespace {

// A type of its own, so that IsTimeout can recognise the error by type and not by its text.
class timeoutError : public base::ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
};

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Reading an eventfd resets its counter, so several signals collapse into one wake-up. The
// descriptor is non-blocking, so this returns even if the counter is already zero.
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

// A true result must be matched by one EndOp. While the count is above zero the descriptor stays
// open, so its number cannot be reused by another file under a running call.
bool FdConn::BeginOp() {
  std::lock_guard lock(m_);
  if (closed_) return false;
  ++ops_;
  return true;
}

bool FdConn::Closed() {
  // Callers look at errno after this returns, so it is put back in case taking the lock changed
  // it.
  const int code = errno;
  std::lock_guard lock(m_);
  errno = code;
  return closed_;
}

// When Close found operations running, the last of them to leave closes the descriptor here.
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
      // Rounded up to whole milliseconds: 1,500,000 ns become 2, and 1 ns becomes 1 where rounding
      // down would give 0 and spin. The cap keeps the value within an int; a wait cut short by it
      // just goes round again.
      timeout = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {dir.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return base::Errno(errno);
    if (fds[1].revents) Drain(dir.wake_fd);  // a deadline change or Close: look again
    // If both descriptors fired, the closed flag and the deadline are checked again first; poll
    // reports the readiness once more on the next round.
    if (fds[0].revents && !fds[1].revents) return {};
  }
}

// The system call is tried first and the descriptor polled only when it would block: on
// a busy stream most calls find data or room, and a poll before each would double the
// system calls. An expired deadline fails the call before it looks, as a deadline in the
// past must.
base::Error FdConn::Expired(Direction& dir) {
  const int64_t dl = dir.deadline_ns.load(std::memory_order_relaxed);
  if (dl != 0 && dl <= base::UnixNano(base::Now())) return ErrTimeout;
  return {};
}

// Makes one attempt. A result of -1 with *err set is a failed wait; with *err empty the reason is
// in errno.
ssize_t FdConn::Once(bool write, const iovec* iov, int count, base::Error* err) {
  if (socket_) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_DONTWAIT keeps this one call from blocking whatever mode the descriptor is in, and
    // MSG_NOSIGNAL turns a write to a gone peer into EPIPE where SIGPIPE could end the process.
    const ssize_t r = write ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (r >= 0 || errno != ENOTSOCK) return r;
    socket_ = false;
  }
  // Not a socket: a descriptor that may be blocking is used only once poll says it is ready.
  if ((*err = Wait(write ? wr_ : rd_, write ? POLLOUT : POLLIN))) return -1;
  return write ? ::writev(fd_, iov, count) : ::readv(fd_, iov, count);
}

base::Result<size_t> FdConn::Readv(const iovec* iov, int count) {
  if (!BeginOp()) return closed_err_;
  OpScope op{this};
  size_t want = 0;
  for (int i = 0; i < count; ++i) want += iov[i].iov_len;
  if (auto err = Expired(rd_)) return err;
  while (true) {
    base::Error err;
    const ssize_t got = Once(false, iov, count, &err);
    if (err) return err;
    if (got > 0) return static_cast<size_t>(got);
    if (Closed()) return closed_err_;  // a Close while we read ends it as closed, not as EOF
    // Zero bytes mean the end of the stream only if some were asked for; an empty read also
    // returns zero.
    if (got == 0) return want == 0 ? base::Result<size_t>(size_t{0}) : base::Result<size_t>(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errno(errno);
    if (socket_) {
      if (auto err = Wait(rd_, POLLIN)) return err;
    }
  }
}

base::Result<size_t> FdConn::Read(void* buf, size_t n) {
  iovec iov{buf, n};
  return Readv(&iov, 1);
}

base::Result<size_t> FdConn::Writev(const iovec* iov, int count) {
  if (!BeginOp()) return closed_err_;
  OpScope op{this};
  if (auto err = Expired(wr_)) return err;
  // The pieces are stepped over as they go out; a short vector needs no allocation.
  std::array<iovec, 8> small;
  std::vector<iovec> large;
  iovec* rest = small.data();
  // Up to eight pieces are copied into the array on the stack. Either way it is a copy, so the
  // caller's vector is not altered by the stepping below.
  if (count > static_cast<int>(small.size())) {
    large.assign(iov, iov + count);
    rest = large.data();
  } else {
    std::copy(iov, iov + count, rest);
  }
  const size_t pieces = static_cast<size_t>(count);
  std::array<iovec, 64> capped;
  size_t first = 0, done = 0;
  while (first < pieces && rest[first].iov_len == 0) first++;
  while (first < pieces) {
    // The kernel refuses a vector of more than IOV_MAX pieces, so longer ones go out over several
    // calls.
    int k = static_cast<int>(std::min<size_t>(pieces - first, IOV_MAX));
    const iovec* v = rest + first;
    // With a chunk limit a call carries at most that many bytes, gathered from the pieces.
    if (write_chunk_) {
      // With a limit of 10 and pieces of 6 and 8 bytes, the call carries 6 and 4. The cut is made
      // in capped, so rest still knows the full lengths.
      size_t room = write_chunk_;
      int j = 0;
      for (; j < k && j < static_cast<int>(capped.size()) && room > 0; ++j) {
        capped[j] = rest[first + j];
        capped[j].iov_len = std::min(capped[j].iov_len, room);
        room -= capped[j].iov_len;
      }
      k = j;
      v = capped.data();
    }
    base::Error err;
    const ssize_t put = Once(true, v, k, &err);
    if (err) return err;
    if (put < 0 && Closed()) return closed_err_;
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Errno(errno);
      if (socket_) {
        if (auto err = Wait(wr_, POLLOUT)) return err;
      }
      continue;
    }
    done += static_cast<size_t>(put);
    // Step over what went out, splitting the piece that went out in part.
    size_t left = static_cast<size_t>(put);
    while (first < pieces && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    // In that example 10 bytes went out: the first piece is passed, 4 are left over, and the
    // second now starts 4 bytes in with 4 to go.
    if (left > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
    while (first < pieces && rest[first].iov_len == 0) first++;
  }
  return done;
}

base::Result<size_t> FdConn::Write(const void* buf, size_t n) {
  iovec iov{const_cast<void*>(buf), n};
  return Writev(&iov, 1);
}

base::Error FdConn::Close() {
  {
    std::lock_guard lock(m_);
    // A second Close changes nothing and reports the closed error.
    if (closed_) return closed_err_;
    closed_ = true;
    if (ops_ == 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now, not when the last operation leaves
    }
  }
  // Sent after closed_ is set, so a woken Wait finds the flag and returns the closed error.
  Signal(rd_.wake_fd);
  Signal(wr_.wake_fd);
  return {};
}

base::Error FdConn::Shutdown(int how) {
  // Counted as an operation, so a Close meanwhile cannot close the descriptor before the call is
  // made.
  if (!BeginOp()) return closed_err_;
  base::Error err;
  if (::shutdown(fd_, how) != 0) err = base::Errno(errno);
  EndOp();
  return err;
}

base::Error FdConn::CloseWrite() { return Shutdown(SHUT_WR); }
base::Error FdConn::CloseRead() { return Shutdown(SHUT_RD); }

base::Error FdConn::SetDirDeadline(Direction& dir, base::Time t) {
  // Stored before the signal, so a Wait that wakes up reads the new deadline. Zero means none.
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
  // The remote address is taken while conn still has its descriptor, and network is copied here
  // before the next line moves it.
  Addr remote{network, conn->RemoteAddr()};
  Addr local{std::move(network), ""};
  // Release hands the descriptor over; from here FdConn closes it.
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
