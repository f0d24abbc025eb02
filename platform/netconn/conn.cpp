#include "platform/netconn/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/loop.h"
#include "platform/netconn/linger.h"
#include "platform/netconn/sigpipe.h"

namespace norvak::netconn {
namespace {

class timeoutError : public base::ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
};

void Signal(int fd) {
  if (fd < 0) return;  // nobody has waited yet
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
}

bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// The pipe between the two ends of a splice: as large as a channel's window, so that one
// call moves a busy socket's whole buffer.
constexpr int kSplicePipe = 256 * 1024;

// A Unix socket's default send buffer (about 200 KiB) holds less than one large write: a
// relay into it and the reader behind it then take turns instead of working side by side,
// and the relayed stream runs at about two thirds of a direct one. Asked for here, the
// kernel allows twice this much in flight. TCP tunes its own buffers and is left alone.
constexpr int kUnixSendBuffer = 1 << 20;

void RaiseUnixSendBuffer(int fd) {
  int domain = 0, size = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return;
  len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || size >= 2 * kUnixSendBuffer) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUnixSendBuffer, sizeof kUnixSendBuffer);
}

// Readies a splice from socket src through a pipe (its write end given) to socket dst: the
// pipe as large as allowed, dst's send buffer raised, and both sockets non-blocking, as some
// (TCP) take a splice's wish not to block only from the descriptor; the calls of a connection
// never block either way.
void PrepareSplice(int pipeW, int src, int dst) {
  (void)::fcntl(pipeW, F_SETPIPE_SZ, kSplicePipe);  // where the limit is lower the default size serves
  RaiseUnixSendBuffer(dst);
  for (int fd : {src, dst}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

}  // namespace

const base::Error ErrTimeout = base::Error(std::make_shared<timeoutError>());

bool IsTimeout(const base::Error& err) { return base::As<timeoutError>(err) != nullptr; }

const base::Error ErrNotReady = base::Error::New("no data has arrived yet");
const base::Error ErrUnsupported = base::Error::New("the connection cannot be read without waiting");

FdConn::FdConn(int fd, Addr local, Addr remote, base::Error closed_err)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)), closed_err_(std::move(closed_err)) {}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
  for (const Direction* d : {&rd_, &wr_}) {
    if (const int w = d->wake_fd.load(); w >= 0) ::close(w);
  }
}

int FdConn::Direction::WakeFd() {
  int fd = wake_fd.load();
  if (fd >= 0) return fd;
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;  // the wait then sees a change only at its deadline, as before
  if (wake_fd.compare_exchange_strong(fd, made)) return made;
  ::close(made);
  return fd;  // another waiter's, made meanwhile
}

bool FdConn::BeginOp() {
  std::lock_guard lock(m_);
  if (closed_) return false;
  ++ops_;
  return true;
}

bool FdConn::Closed() {
  const int code = errno;
  std::lock_guard lock(m_);
  errno = code;
  return closed_;
}

void FdConn::EndOp() {
  std::lock_guard lock(m_);
  if (--ops_ == 0 && closed_ && fd_ >= 0 && !keep_fd_) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error FdConn::Wait(Direction& dir, short events) {
  const int wake = dir.WakeFd();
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
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return base::Errno(errno);
    if (fds[1].revents) Drain(wake);  // a deadline change or Close: look again
    if (fds[0].revents && !fds[1].revents) {
      // Close shuts the socket down before it signals, so the descriptor can wake us first.
      std::lock_guard lock(m_);
      return closed_ ? closed_err_ : base::Error{};
    }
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

ssize_t FdConn::Once(bool write, const iovec* iov, int count, base::Error* err) {
  if (socket_) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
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
    if (got == 0) return want == 0 ? base::Result<size_t>(size_t{0}) : base::Result<size_t>(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errno(errno);
    if (socket_) {
      if (auto err = Wait(rd_, POLLIN)) return err;
    }
  }
}

base::Result<size_t> FdConn::ReadNow(void* buf, size_t n) {
  if (!BeginOp()) return closed_err_;
  OpScope op{this};
  if (auto err = Expired(rd_)) return err;
  while (true) {
    ssize_t got;
    if (socket_) {
      got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    } else {
      // Not a socket (a device, a pipe), which may be blocking: read only once poll, not
      // waiting, says there is something.
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return base::Errno(errno);
      if (ready == 0) return ErrNotReady;
      got = ::read(fd_, buf, n);
    }
    if (got > 0) return static_cast<size_t>(got);
    if (Closed()) return closed_err_;
    if (got == 0) return n == 0 ? base::Result<size_t>(size_t{0}) : base::Result<size_t>(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ErrNotReady;
    if (errno == ENOTSOCK) {
      socket_ = false;
      continue;
    }
    return base::Errno(errno);
  }
}

base::Error FdConn::WaitReady(bool write) {
  if (!BeginOp()) return closed_err_;
  OpScope op{this};
  Direction& dir = write ? wr_ : rd_;
  if (auto err = Expired(dir)) return err;
  return Wait(dir, write ? POLLOUT : POLLIN);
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
    int k = static_cast<int>(std::min<size_t>(pieces - first, IOV_MAX));
    const iovec* v = rest + first;
    // With a chunk limit a call carries at most that many bytes, gathered from the pieces.
    if (write_chunk_) {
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

// What each end's relay asked to hear of its peer's writes: a shared function, which a
// writer calls outside the lock while the relay may let go of it meanwhile.
struct PairedConn::Shared {
  std::mutex m;
  std::shared_ptr<const std::function<void(size_t)>> hook[2];
  std::atomic<bool> reports[2] = {false, false};  // each side's writer tells of every write
};

namespace {
void TellPeer(PairedConn::Shared& shared, int side, size_t n) {
  std::shared_ptr<const std::function<void(size_t)>> fn;
  {
    std::lock_guard lk(shared.m);
    fn = shared.hook[1 - side];
  }
  if (fn) (*fn)(n);
}
}  // namespace

PairedConn::PairedConn(int fd, Addr local, Addr remote, std::shared_ptr<Shared> shared, int side)
    : FdConn(fd, std::move(local), std::move(remote)), shared_(std::move(shared)), side_(side) {}

void PairedConn::OnPeerWrote(std::function<void(size_t)> fn) {
  auto next = fn ? std::make_shared<const std::function<void(size_t)>>(std::move(fn)) : nullptr;
  std::lock_guard lk(shared_->m);
  shared_->hook[side_].swap(next);
}

void PairedConn::Wrote(size_t n) { TellPeer(*shared_, side_, n); }

std::function<void(size_t)> PairedConn::WroteFunc() const {
  return [shared = shared_, side = side_](size_t n) { TellPeer(*shared, side, n); };
}

void PairedConn::ReportsWrites() { shared_->reports[side_] = true; }

void PairedConn::StopsReporting() { shared_->reports[side_] = false; }

bool PairedConn::PeerReportsWrites() const { return shared_->reports[1 - side_]; }

base::Result<SocketPair> NewSocketPair(Addr first, Addr second) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Errno(errno);
  constexpr int kSendBuffer = 4 << 20;
  for (int fd : sv) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  auto shared = std::make_shared<PairedConn::Shared>();
  return SocketPair{std::make_unique<PairedConn>(sv[0], first, second, shared, 0),
                    std::make_unique<PairedConn>(sv[1], second, first, shared, 1)};
}

base::Partial<int64_t> Splice(FdConn& dst, FdConn& src, bool* unsupported) {
  *unsupported = false;
  if (!src.BeginOp()) return {0, src.closed_err_};
  FdConn::OpScope src_op{&src};
  if (!dst.BeginOp()) return {0, dst.closed_err_};
  FdConn::OpScope dst_op{&dst};
  int fds[2];
  if (!src.socket_ || !dst.socket_ || !IsStreamSocket(src.fd_) || !IsStreamSocket(dst.fd_) ||
      ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *unsupported = true;
    return {0, {}};
  }
  struct Pipe {
    int r, w;
    ~Pipe() {
      ::close(r);
      ::close(w);
    }
  } pipe{fds[0], fds[1]};
  PrepareSplice(pipe.w, src.fd_, dst.fd_);
  SigpipeHold sigpipe;
  int64_t total = 0;
  size_t held = 0;  // bytes in the pipe
  bool eof = false;
  // A splice into a pipe that holds bytes may fail for want of room in the pipe rather than
  // of bytes in the socket: src is then not looked at until some bytes have left.
  bool in_stalled = false;
  auto closed = [&](FdConn& c) -> base::Partial<int64_t> { return {total, c.closed_err_}; };
  while (true) {
    bool moved = false;
    if (!eof && !(in_stalled && held > 0)) {
      const ssize_t r = ::splice(src.fd_, nullptr, pipe.w, nullptr, kSplicePipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        held += static_cast<size_t>(r);
        moved = true;
        in_stalled = false;
      } else if (src.Closed()) {
        return closed(src);  // a Close while we read ends it as closed, not as EOF
      } else if (r == 0) {
        eof = true;
      } else if (errno == EAGAIN) {
        in_stalled = true;
      } else if (errno != EINTR) {
        if (errno == EINVAL && total == 0 && held == 0) {
          *unsupported = true;
          return {0, {}};
        }
        return {total, base::Errno(errno)};
      }
    }
    if (held > 0) {
      // A connection whose writes go out in pieces gets its pieces here too.
      const size_t piece = dst.write_chunk_ ? std::min(held, dst.write_chunk_) : held;
      const ssize_t w = ::splice(pipe.r, nullptr, dst.fd_, nullptr, piece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w > 0) {
        held -= static_cast<size_t>(w);
        total += w;
        moved = true;
        in_stalled = false;
      }
      if (w <= 0 && dst.Closed()) return closed(dst);
      if (w == 0) return {total, base::ErrUnexpectedEOF};  // the pipe lost bytes it held: cannot happen
      if (w < 0 && errno != EAGAIN && errno != EINTR) return {total, base::Errno(errno)};
    }
    if (eof && held == 0) return {total, {}};
    if (moved) continue;
    // Neither end can move now: wait for whichever can, or for a Close or deadline.
    const bool want_in = !eof && !(in_stalled && held > 0);
    const bool want_out = held > 0;
    // Both wake-ups are watched whichever end is waited for: a Close of either ends the relay.
    pollfd p[4] = {{src.rd_.WakeFd(), POLLIN, 0}, {dst.wr_.WakeFd(), POLLIN, 0}};
    int k = 2;
    int64_t deadline = 0;
    auto watch = [&](FdConn& c, FdConn::Direction& dir, short events) {
      p[k++] = {c.fd_, events, 0};
      const int64_t dl = dir.deadline_ns.load();
      if (dl != 0 && (deadline == 0 || dl < deadline)) deadline = dl;
    };
    if (want_in) watch(src, src.rd_, POLLIN);
    if (want_out) watch(dst, dst.wr_, POLLOUT);
    if (src.Closed()) return closed(src);
    if (dst.Closed()) return closed(dst);
    int timeout = -1;
    if (deadline != 0) {
      const int64_t left = deadline - base::UnixNano(base::Now());
      if (left <= 0) return {total, ErrTimeout};
      timeout = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    if (::poll(p, static_cast<nfds_t>(k), timeout) < 0 && errno != EINTR) return {total, base::Errno(errno)};
    for (int i = 0; i < 2; i++) {
      if (p[i].revents) Drain(p[i].fd);  // a deadline change or Close: look again
    }
  }
}

base::Error FdConn::Close() {
  {
    std::lock_guard lock(m_);
    if (closed_) return closed_err_;
    closed_ = true;
    if (ops_ == 0 && !keep_fd_) {
      ::close(fd_);
      fd_ = -1;
    } else {
      ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now, not when the last operation leaves
    }
  }
  Signal(rd_.wake_fd.load());
  Signal(wr_.wake_fd.load());
  return {};
}

int FdConn::Release() {
  std::lock_guard lock(m_);
  if (closed_) return -1;
  closed_ = true;
  return std::exchange(fd_, -1);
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
  Signal(dir.wake_fd.load());
  return {};
}

base::Error FdConn::SetReadDeadline(base::Time t) { return SetDirDeadline(rd_, t); }
base::Error FdConn::SetWriteDeadline(base::Time t) { return SetDirDeadline(wr_, t); }
base::Error FdConn::SetDeadline(base::Time t) {
  if (auto err = SetDirDeadline(rd_, t)) return err;
  return SetDirDeadline(wr_, t);
}

}  // namespace norvak::netconn

namespace norvak::netconn {
namespace {

// What a direction of a relay carries through user memory before it moves to a pipe: a
// short answer then costs no pipe, and a long stream is not copied through user memory.
constexpr size_t kRelayBuffer = 64 * 1024;

}  // namespace

// The two directions of a relay between stream sockets, each stepped without waiting: the
// blocking Relay polls between steps, StartRelay parks on the event loop. Both hold an
// operation of each connection throughout, so a Close shuts the sockets down (the peers see the
// end, and a watch of them wakes) while their descriptors stay open.
struct RelayEngine {
  struct Way {
    FdConn& src;
    FdConn& dst;
    RelayWay& result;
    std::unique_ptr<char[]> buf;
    size_t at = 0, len = 0;  // the buffer's bytes not yet written on
    int pipeR = -1, pipeW = -1;
    bool noPipe = false;  // none could be made: the buffer serves to the end
    size_t held = 0;      // bytes in the pipe
    bool inStalled = false;
    bool eof = false, done = false;
    bool wantIn = false, wantOut = false;
    ~Way() {
      if (pipeR >= 0) ::close(pipeR);
      if (pipeW >= 0) ::close(pipeW);
    }
  };

  RelayEngine(FdConn& a, FdConn& b) : a(a), b(b), ways{{a, b, out.toB}, {b, a, out.toA}} {}

  // Takes an operation of each connection, for the relay's life; false with out's errors set
  // (both closed, or not both stream sockets: *unsupported) when it cannot start.
  bool Begin(bool* unsupported) {
    *unsupported = false;
    if (!a.BeginOp()) return EndBoth(a.closed_err_);
    if (!b.BeginOp()) {
      a.EndOp();
      return EndBoth(b.closed_err_);
    }
    if (!a.socket_ || !b.socket_ || !IsStreamSocket(a.fd_) || !IsStreamSocket(b.fd_)) {
      *unsupported = true;
      End();
      return false;
    }
    return true;
  }
  void End() {
    b.EndOp();
    a.EndOp();
  }
  bool EndBoth(const base::Error& err) {
    out.toB.err = err;
    out.toA.err = err;
    return false;
  }

  int Fd(int end) const { return end == 0 ? a.fd_ : b.fd_; }
  bool Over() const { return ways[0].done && ways[1].done; }
  bool UsesPipe() const { return ways[0].pipeR >= 0 || ways[1].pipeR >= 0; }

  void Finish(Way& w, base::Error err) {
    w.done = true;
    w.result.err = std::move(err);
    w.result.closeErr = w.dst.Shutdown(SHUT_WR);
  }

  void OpenPipe(Way& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      w.noPipe = true;
      return;
    }
    w.pipeR = fds[0];
    w.pipeW = fds[1];
    PrepareSplice(w.pipeW, w.src.fd_, w.dst.fd_);
    if (!*sigpipe) sigpipe->emplace();
  }

  // One read and one write of a direction; true when it moved bytes or ended.
  bool Step(Way& w) {
    w.wantIn = w.wantOut = false;
    if (w.pipeR < 0 && !w.noPipe && w.at == w.len && w.result.moved >= static_cast<int64_t>(kRelayBuffer)) {
      OpenPipe(w);
    }
    bool moved = false;
    if (w.pipeR < 0) {
      if (w.at == w.len && !w.eof) {
        if (!w.buf) w.buf = std::make_unique<char[]>(kRelayBuffer);
        const ssize_t r = ::recv(w.src.fd_, w.buf.get(), kRelayBuffer, MSG_DONTWAIT);
        if (r > 0) {
          w.at = 0;
          w.len = static_cast<size_t>(r);
          moved = true;
        } else if (w.src.Closed()) {
          closedConn = &w.src;  // a Close while we read ends it as closed, not as EOF
          return true;
        } else if (r == 0) {
          w.eof = true;
        } else if (errno == EAGAIN) {
          w.wantIn = true;
        } else if (errno == EINTR) {
          moved = true;  // look again at once
        } else {
          Finish(w, base::Errno(errno));
          return true;
        }
      }
      if (w.at < w.len) {
        const size_t piece = w.dst.write_chunk_ ? std::min(w.len - w.at, w.dst.write_chunk_) : w.len - w.at;
        const ssize_t s = ::send(w.dst.fd_, w.buf.get() + w.at, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s > 0) {
          w.at += static_cast<size_t>(s);
          w.result.moved += s;
          moved = true;
        } else if (w.dst.Closed()) {
          closedConn = &w.dst;
          return true;
        } else if (s < 0 && errno == EAGAIN) {
          w.wantOut = true;
        } else if (s < 0 && errno == EINTR) {
          moved = true;
        } else if (s < 0) {
          Finish(w, base::Errno(errno));
          return true;
        }
      }
      if (w.eof && w.at == w.len) {
        Finish(w, {});
        return true;
      }
      return moved;
    }
    if (!w.eof && !(w.inStalled && w.held > 0)) {
      const ssize_t r = ::splice(w.src.fd_, nullptr, w.pipeW, nullptr, kSplicePipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        w.held += static_cast<size_t>(r);
        moved = true;
        w.inStalled = false;
      } else if (w.src.Closed()) {
        closedConn = &w.src;
        return true;
      } else if (r == 0) {
        w.eof = true;
      } else if (errno == EAGAIN) {
        w.inStalled = true;
      } else if (errno != EINTR) {
        Finish(w, base::Errno(errno));
        return true;
      }
    }
    if (w.held > 0) {
      const size_t piece = w.dst.write_chunk_ ? std::min(w.held, w.dst.write_chunk_) : w.held;
      const ssize_t s = ::splice(w.pipeR, nullptr, w.dst.fd_, nullptr, piece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (s > 0) {
        w.held -= static_cast<size_t>(s);
        w.result.moved += s;
        moved = true;
        w.inStalled = false;
      }
      if (s <= 0 && w.dst.Closed()) {
        closedConn = &w.dst;
        return true;
      }
      if (s == 0) {
        Finish(w, base::ErrUnexpectedEOF);  // the pipe lost bytes it held: cannot happen
        return true;
      }
      if (s < 0 && errno != EAGAIN && errno != EINTR) {
        Finish(w, base::Errno(errno));
        return true;
      }
    }
    if (w.eof && w.held == 0) {
      Finish(w, {});
      return true;
    }
    w.wantIn = !w.eof && !(w.inStalled && w.held > 0);
    w.wantOut = w.held > 0;
    return moved;
  }

  // Steps each direction that is not blocked; a direction that could not move is blocked until
  // one of its ends is ready: an idle direction costs a busy one no system calls. True when one
  // moved. A Close of either connection ends both directions as closed.
  bool StepAll() {
    bool moved = false;
    for (int i = 0; i < 2 && !closedConn; i++) {
      if (ways[i].done || blocked[i]) continue;
      if (Step(ways[i])) {
        moved = true;
      } else {
        blocked[i] = true;
      }
    }
    if (!closedConn && a.Closed()) closedConn = &a;
    if (!closedConn && b.Closed()) closedConn = &b;
    if (closedConn) {
      for (Way& w : ways) {
        if (!w.done) w.result.err = closedConn->closed_err_;
        w.done = true;
      }
    }
    return moved;
  }

  // The earliest deadline of what a blocked direction waits for (0: none).
  static int64_t Deadline(const Way& w) {
    int64_t deadline = 0;
    auto take = [&](const FdConn::Direction& dir) {
      const int64_t dl = dir.deadline_ns.load();
      if (dl != 0 && (deadline == 0 || dl < deadline)) deadline = dl;
    };
    if (w.wantIn) take(w.src.rd_);
    if (w.wantOut) take(w.dst.wr_);
    return deadline;
  }

  // Ends each direction whose deadline has passed; the earliest deadline still ahead (0: none).
  int64_t ExpireDeadlines(int64_t now) {
    int64_t next = 0;
    for (Way& w : ways) {
      if (w.done) continue;
      const int64_t dl = Deadline(w);
      if (dl == 0) continue;
      if (dl <= now) {
        Finish(w, ErrTimeout);
      } else if (next == 0 || dl < next) {
        next = dl;
      }
    }
    return next;
  }

  // Waits until an end that a blocked direction waits for is ready, a Close or deadline change
  // comes, the earliest deadline ahead (next, 0: none) passes or timeout_ms has (-1: no limit);
  // unblocks the directions that may move. A Close signals both directions' wake-ups, so the
  // read side's of each end sees it.
  base::Error Poll(int timeout_ms, int64_t next, int64_t now) {
    pollfd p[6] = {{a.rd_.WakeFd(), POLLIN, 0}, {b.rd_.WakeFd(), POLLIN, 0}};
    nfds_t k = 2;
    int first[2] = {0, 0}, count[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
      Way& w = ways[i];
      if (w.done) continue;
      first[i] = static_cast<int>(k);
      if (w.wantIn) p[k++] = {w.src.fd_, POLLIN, 0};
      if (w.wantOut) p[k++] = {w.dst.fd_, POLLOUT, 0};
      count[i] = static_cast<int>(k) - first[i];
    }
    if (next != 0) {
      const int until = static_cast<int>(std::min<int64_t>((next - now + 999'999) / 1'000'000, 1 << 30));
      if (timeout_ms < 0 || until < timeout_ms) timeout_ms = until;
    }
    if (::poll(p, k, timeout_ms) < 0 && errno != EINTR) return base::Errno(errno);
    bool woken = false;
    for (int i = 0; i < 2; i++) {
      if (p[i].revents) {
        Drain(p[i].fd);  // a deadline change or Close: look again
        woken = true;
      }
    }
    for (int i = 0; i < 2; i++) {
      for (int j = first[i]; j < first[i] + count[i]; j++) {
        if (p[j].revents) blocked[i] = false;
      }
      if (woken) blocked[i] = false;
    }
    return {};
  }

  FdConn& a;
  FdConn& b;
  RelayResult out;
  Way ways[2];  // a to b, b to a
  bool blocked[2] = {false, false};
  FdConn* closedConn = nullptr;
  // SIGPIPE held back on the thread that steps, once a pipe is in use (a send asks for
  // MSG_NOSIGNAL itself).
  std::optional<SigpipeHold>* sigpipe = nullptr;
};

RelayResult Relay(FdConn& a, FdConn& b, bool* unsupported) {
  RelayEngine e(a, b);
  if (!e.Begin(unsupported)) return e.out;
  struct Ops {
    RelayEngine& e;
    ~Ops() { e.End(); }
  } ops{e};
  std::optional<SigpipeHold> sigpipe;
  e.sigpipe = &sigpipe;
  while (!e.Over()) {
    if (e.StepAll()) continue;
    if (e.Over()) break;
    // Nothing can move now: wait for an end that can, or for a Close or deadline.
    const int64_t now = base::UnixNano(base::Now());
    const int64_t next = e.ExpireDeadlines(now);
    if (e.Over()) break;
    if (auto err = e.Poll(-1, next, now)) {
      e.EndBoth(err);
      return e.out;
    }
  }
  return e.out;
}

namespace {

// A relay that waits on the event loop: one run at a time on a worker steps what is ready,
// waits there a moment for more, and parks on a watch of what its blocked directions wait for,
// which posts the next run. A direction blocked on an end is looked at again only once that end
// is ready.
class ParkedRelay : public std::enable_shared_from_this<ParkedRelay> {
 public:
  ParkedRelay(FdConn& a, FdConn& b, std::function<void(RelayResult)> done) : e_(a, b), done_(std::move(done)) {}

  bool Begin(bool* unsupported) { return e_.Begin(unsupported); }

  // The first bytes move on the calling worker once its callback has returned, with no hand-off
  // to another.
  void Start() {
    base::EventLoop::ThenOnThisWorker("relay", [self = shared_from_this()] { self->Run(); });
  }

 private:
  // What an end's change may unblock: its reading is the source of one direction, its room
  // the destination of the other. at < 0: everything (a deadline's timer).
  void Kick(int at, uint32_t events) {
    std::lock_guard lk(m_);
    if (over_) return;
    if (at < 0 || (events & (base::kLoopHangup | base::kLoopError))) {
      wake_[0] = wake_[1] = true;
    } else {
      if (events & base::kLoopReadable) wake_[at] = true;
      if (events & base::kLoopWritable) wake_[1 - at] = true;
    }
    changes_++;
    if (!parked_) return;
    parked_ = false;
    run_ = base::EventLoop::Process().Post("relay", [self = shared_from_this()] { self->Run(); });
  }

  void Run() {
    // A busy stream keeps its run going as long as bytes move: it must not count against the
    // pool's bound meanwhile.
    base::LongWork long_work;
    std::optional<SigpipeHold> sigpipe;
    if (e_.UsesPipe()) sigpipe.emplace();
    e_.sigpipe = &sigpipe;
    std::chrono::steady_clock::time_point moved_at{};  // long ago: a run that moves nothing parks
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(m_);
        seen = changes_;
        for (int i = 0; i < 2; i++) {
          if (wake_[i]) e_.blocked[i] = false;
          wake_[i] = false;
        }
      }
      if (e_.StepAll()) {
        moved_at = std::chrono::steady_clock::now();
        continue;
      }
      if (e_.Over()) return Finish();
      const int64_t now = base::UnixNano(base::Now());
      const int64_t next = e_.ExpireDeadlines(now);
      if (e_.Over()) return Finish();
      // A stream that has just moved bytes waits here for its next burst, as the blocking relay
      // does: a wake through the loop costs a busy stream (a bulk copy, an exchange of requests
      // and answers) a third of its throughput, or half again its round trip. It parks once it
      // has been idle a moment.
      if (const auto idle = std::chrono::steady_clock::now() - moved_at; idle < kParkLinger) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kParkLinger - idle);
        if (auto err = e_.Poll(static_cast<int>(left.count()), next, now)) {
          e_.EndBoth(err);
          for (auto& w : e_.ways) w.done = true;
          return Finish();
        }
        continue;
      }
      // Parked, each end that a blocked direction waits for is watched for that alone, while a
      // running relay is watched not at all: a watch of a busy socket would cost every write to
      // it a wake of the loop. An end that nothing waits for is not watched: a peer that has
      // hung up stays ready for ever.
      for (int i = 0; i < 2; i++) {
        uint32_t events = 0;
        if (!e_.ways[i].done && e_.ways[i].wantIn) events |= base::kLoopReadable;
        if (!e_.ways[1 - i].done && e_.ways[1 - i].wantOut) events |= base::kLoopWritable;
        watches_[i] = events == 0 ? base::LoopRegistration{}
                                  : base::EventLoop::Process().WatchFdOnce(
                                        "relay", e_.Fd(i), events,
                                        [self = shared_from_this(), i](uint32_t ev) { self->Kick(i, ev); },
                                        base::RunOn::kLoop);
      }
      // Deadlines are rare on a relayed stream: a parked relay with one sets a timer anew.
      timer_.Reset();
      if (next != 0) {
        const auto at =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(next - base::UnixNano(base::Now()));
        timer_ = base::EventLoop::Process().At(
            "relay deadline", at, [self = shared_from_this()] { self->Kick(-1, 0); }, base::RunOn::kLoop);
      }
      base::LoopRegistration mine;  // this run's own: released from within, it does not wait
      std::lock_guard lk(m_);
      if (changes_ != seen) continue;
      parked_ = true;
      mine = std::move(run_);
      return;
    }
  }

  void Finish() {
    // Outside m_: a wake in progress takes it. The watches go before the descriptors may.
    for (auto& w : watches_) w.Reset();
    timer_.Reset();
    base::LoopRegistration mine;
    {
      std::lock_guard lk(m_);
      over_ = true;
      mine = std::move(run_);
    }
    e_.End();
    done_(std::move(e_.out));
  }

  RelayEngine e_;
  const std::function<void(RelayResult)> done_;
  base::LoopRegistration watches_[2];  // of a and of b, while parked
  base::LoopRegistration timer_;       // the earliest deadline a blocked direction waits for
  std::mutex m_;
  bool parked_ = false;     // no run is posted or running: the next wake posts one
  bool over_ = false;
  bool wake_[2] = {false, false};  // directions an end's change unblocks
  uint64_t changes_ = 0;           // wakes since the running run last looked
  base::LoopRegistration run_;     // the posted run, until it takes it over
};

}  // namespace

bool StartRelay(FdConn& a, FdConn& b, std::function<void(RelayResult)> done) {
  auto relay = std::make_shared<ParkedRelay>(a, b, std::move(done));
  bool unsupported = false;
  if (!relay->Begin(&unsupported)) {
    // Only a closed connection or a pair that is not two sockets: the caller's blocking copy
    // reports either as it always has.
    return false;
  }
  relay->Start();
  return true;
}

}  // namespace norvak::netconn
