#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/socketforward/libproxy/mux_internal.h"
#include "platform/netconn/linger.h"

namespace norvak::socketforward::libproxy {

using netconn::ErrTimeout;

namespace {
bool HasDeadline(base::Time t) { return t != base::Time{}; }
}  // namespace

// ---- BufferedPipe ----

namespace {
// Drained chunks kept for reuse: a few, and none beyond the default window's size, so an
// idle channel holds little.
constexpr size_t kSpareChunks = 4;
constexpr size_t kMaxSpareSize = 256 * 1024;
// New chunks are at least this large, so that small and large payloads share them.
constexpr size_t kMinChunk = 64 * 1024;
}  // namespace

bool BufferedPipe::Changed() {
  changes_++;
  return waiting_ > 0;
}

void BufferedPipe::Recycle(Chunk c) {
  if (spare_.size() < kSpareChunks && c.cap <= kMaxSpareSize) {
    c.off = c.len = 0;
    spare_.push_back(std::move(c));
  }
}

BufferedPipe::Chunk BufferedPipe::Take(size_t n) {
  {
    std::lock_guard lk(m_);
    for (size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i].cap >= n) {
        Chunk c = std::move(spare_[i]);
        spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
        return c;
      }
    }
  }
  const size_t cap = std::max(n, kMinChunk);
  return Chunk{std::unique_ptr<char[]>(new char[cap]), cap, 0, 0};
}

void BufferedPipe::Return(Chunk c) {
  std::lock_guard lk(m_);
  Recycle(std::move(c));
}

IOResult BufferedPipe::Read(void* buf, size_t n, const Lead& lead, Chunk* take, bool* idle) {
  std::unique_lock lk(m_);
  for (;;) {
    if (!bufs_.empty() && take) {
      Chunk& c = bufs_.front();
      const size_t k = c.len - c.off;
      buffered_ -= k;
      *take = std::move(c);
      bufs_.pop_front();
      holding_ = sink_;
      return {k, {}};
    }
    if (!bufs_.empty()) {
      Chunk& c = bufs_.front();
      size_t k = std::min(n, c.len - c.off);
      std::memcpy(buf, c.data.get() + c.off, k);
      c.off += k;
      buffered_ -= k;
      if (c.off == c.len) {
        Recycle(std::move(c));
        bufs_.pop_front();
      }
      holding_ = sink_;
      return {k, {}};
    }
    if (eof_) return {0, base::ErrEOF};
    if (std::exchange(poked_, false)) return {0, {}};
    if (idle && !HasDeadline(read_deadline_)) {
      *idle = true;
      return {0, {}};
    }
    const uint64_t seen = changes_;
    if (!HasDeadline(read_deadline_)) {
      // Without a deadline the reader offers its buffer: bytes that arrive while it waits
      // go straight there. One reader at a time.
      Post p{static_cast<char*>(buf), n};
      const bool offered = post_ == nullptr && n > 0 && !sink_;
      if (offered) post_ = &p;
      auto over = [&] { return (changes_ != seen && !p.claimed) || p.done; };
      bool led = false;
      if (offered && lead) {
        lk.unlock();
        led = lead([&] {
          std::lock_guard l(m_);
          return over();
        });
        lk.lock();
      }
      if (!led) {
        waiting_++;
        c_.wait(lk, over);
        waiting_--;
      }
      if (post_ == &p) post_ = nullptr;
      if (p.filled > 0) return {p.filled, {}};
      continue;
    }
    const base::Time deadline = read_deadline_;
    bool expired = base::Now() >= deadline;
    if (!expired) {
      waiting_++;
      expired = !c_.wait_until(lk, deadline, [&] { return changes_ != seen; });
      waiting_--;
    }
    // Only an unchanged deadline has expired; a new one is looked at again.
    if (expired && read_deadline_ == deadline && bufs_.empty() && !eof_) {
      if (waiting_ > 0) c_.notify_all();
      return {0, ErrTimeout};
    }
  }
}

char* BufferedPipe::Claim(size_t n, size_t* k) {
  std::lock_guard lk(m_);
  // Bytes in chunks come first; after the end of the stream nothing is delivered.
  if (!post_ || eof_ || !bufs_.empty()) return nullptr;
  claimed_ = std::exchange(post_, nullptr);
  claimed_->claimed = true;
  *k = std::min(n, claimed_->n);
  return claimed_->buf;
}

void BufferedPipe::Complete(size_t filled) {
  bool wake;
  {
    std::lock_guard lk(m_);
    claimed_->filled = filled;
    claimed_->done = true;
    claimed_ = nullptr;
    wake = Changed();
  }
  if (wake) c_.notify_all();
}

IOResult BufferedPipe::Write(Chunk chunk, size_t n) {
  bool wake;
  {
    std::lock_guard lk(m_);
    if (eof_) {
      Recycle(std::move(chunk));
      return {0, base::ErrEOF};
    }
    if (n == 0) return {0, {}};
    chunk.off = 0;
    chunk.len = n;
    bufs_.push_back(std::move(chunk));
    buffered_ += n;
    wake = Changed();
  }
  if (wake) c_.notify_all();
  Notify();
  return {n, {}};
}

void BufferedPipe::SetReadDeadline(base::Time t) {
  bool wake;
  {
    std::lock_guard lk(m_);
    read_deadline_ = t;
    wake = Changed();
  }
  if (wake) c_.notify_all();
}

void BufferedPipe::CloseWrite() {
  bool wake;
  {
    std::lock_guard lk(m_);
    eof_ = true;
    wake = Changed();
  }
  if (wake) c_.notify_all();
  Notify(netconn::SocketRelay::kReceived | netconn::SocketRelay::kEnded);
}

bool BufferedPipe::IsEOF() {
  std::lock_guard lk(m_);
  return eof_;
}

bool BufferedPipe::ReaderMayLeave() {
  std::lock_guard lk(m_);
  return eof_ || HasDeadline(read_deadline_);
}

bool BufferedPipe::HasReadDeadline() {
  std::lock_guard lk(m_);
  return HasDeadline(read_deadline_);
}

size_t BufferedPipe::Buffered() {
  std::lock_guard lk(m_);
  return buffered_;
}

void BufferedPipe::SetSink(bool on) {
  std::lock_guard lk(m_);
  sink_ = on;
  holding_ = false;
  poked_ = false;
}

void BufferedPipe::Poke() {
  bool wake;
  {
    std::lock_guard lk(m_);
    poked_ = true;
    wake = Changed();
  }
  if (wake) c_.notify_all();
  Notify();
}

void BufferedPipe::Released() {
  std::lock_guard lk(m_);
  holding_ = false;
}

bool BufferedPipe::DrainedAtEnd() {
  std::lock_guard lk(m_);
  return eof_ && !holding_ && bufs_.empty() && !post_ && !claimed_;
}

bool BufferedPipe::SinkFree() {
  std::lock_guard lk(m_);
  return sink_ && !holding_ && !eof_ && bufs_.empty() && !post_ && !claimed_;
}

// ---- Channel ----

bool Channel::BumpWriters() {
  wakeups_++;
  // A writer that reads the link sleeps there, not on the condition.
  if (writers_leading_ > 0) mux_->KickLeader();
  return writers_waiting_ > 0;
}

void Channel::WakeWriters() {
  if (BumpWriters()) c_.notify_all();
}

Channel::Channel(std::shared_ptr<MuxCore> mux, const Destination& d, PeerType owner, uint32_t id)
    : mux_(std::move(mux)), destination_(d), owner_(owner), id_(id) {
  pipe_.SetHook(&hook_);
}

Channel::~Channel() {
  for (int fd : {relay_wake_.load(), out_r_, out_w_, sink_wake_.load(), sink_r_, sink_w_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Channel::WakeRelay() {
  for (const int fd : {relay_wake_.load(), sink_wake_.load()}) {
    if (fd < 0) continue;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
  }
  hook_.Call(netconn::SocketRelay::kState);
}

uint64_t Channel::Grant() {
  std::lock_guard lk(m_);
  if (deeper_ > 0) read_.max = std::exchange(deeper_, 0);
  read_.allowed = read_.current + read_.max;
  granted_ = std::max(granted_, read_.allowed);
  return read_.allowed;
}

base::Error Channel::SendWindowUpdate(const base::Context* ctx, bool queued) {
  const uint64_t seq = Grant();
  if (queued) return mux_->SendQueued(NewWindowFrame(owner_, id_, seq), nullptr, 0);
  return mux_->Send(NewWindowFrame(owner_, id_, seq), nullptr, 0, ctx);
}

bool Channel::SendWindowUpdateIfRoom() { return mux_->SendIfRoom(NewWindowFrame(owner_, id_, Grant())); }

IOResult Channel::Read(void* buf, size_t n) { return ReadChunk(buf, n, nullptr); }

base::Result<size_t> ChannelConn::ReadReady(void* buf, size_t n, bool* idle) {
  *idle = false;
  // A read with a deadline waits for it: this reader must never wait.
  if (ch_->HasReadDeadline()) return netconn::ErrUnsupported;
  return ReadResult(ch_->ReadChunk(buf, n, nullptr, idle));
}

IOResult Channel::ReadChunk(void* buf, size_t n, BufferedPipe::Chunk* take, bool* idle) {
  IOResult r = pipe_.Read(
      buf, n, [this](const std::function<bool()>& done) { return mux_->Lead(this, done) == MuxCore::LeadResult::Done; },
      take, idle);
  if (auto err = Consumed(r.n)) return {r.n, err};
  return r;
}

base::Error Channel::Consumed(size_t n) {
  bool update;
  {
    std::lock_guard lk(m_);
    read_.current += n;
    update = static_cast<int64_t>(read_.allowed - read_.current) < static_cast<int64_t>(read_.max / 2);
  }
  if (!update) return {};
  if (NoWaitScope::Active()) {
    // The grant is recorded as made even when it could not go: the worker's sends the same
    // window or a later one, so the peer's credit never stays short.
    if (!SendWindowUpdateIfRoom()) {
      base::detail::RunOnPool("channel grant", [weak = weak_from_this()] {
        if (auto ch = weak.lock()) ch->SendWindowUpdate(nullptr, true).IgnoreError();
      });
    }
    return {};
  }
  return SendWindowUpdate(nullptr, true);
}

void Channel::SinkConsumed(size_t n) {
  bool update;
  {
    std::lock_guard lk(m_);
    read_.current += n;
    update = static_cast<int64_t>(read_.allowed - read_.current) < static_cast<int64_t>(read_.max / 2);
  }
  if (update) pipe_.Poke();
}

int Channel::LockSink(std::unique_lock<std::mutex>& lk) {
  // The pipe is made before the sink is set, which SinkFree reads under the pipe's lock.
  if (!pipe_.SinkFree() || sink_w_ < 0) return -1;
  lk = std::unique_lock(sink_mu_);
  // The relay may have ended, or taken bytes, since the look above; it takes bytes only from
  // the link's reader, which is the caller.
  if (sink_fd_ < 0) lk.unlock();
  return sink_fd_;
}

namespace {
// Waits until fd is ready for events or the relay's wake-up is signalled (drained here).
base::Error AwaitSocket(int fd, short events, int wake) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Errno(errno);
  if (p[1].revents != 0) {
    uint64_t v;
    [[maybe_unused]] ssize_t ignored = ::read(wake, &v, sizeof v);
  }
  return {};
}

int MakeWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
}  // namespace

IOResult Channel::SpliceFrom(int fd, bool* unsupported, bool* idle) {
  *unsupported = false;
  std::unique_lock lk(m_);
  MakeOutPipe();
  if (out_w_ < 0) {
    *unsupported = true;
    return {};
  }
  // A failure a burst moved on the event loop met ends the stream here, where it is reported.
  if (from_now_err_) return {0, std::exchange(from_now_err_, {})};
  size_t sent = 0;
  for (;;) {
    int64_t credit = 0;
    if (auto end = AwaitCredit(lk, sent, &credit)) return *end;
    lk.unlock();
    // The pipe is empty between frames: a frame carries what one splice brought.
    auto got = SpliceSocketIn(fd, out_w_, std::min<uint64_t>({static_cast<uint64_t>(credit), kDefaultWindow,
                                                                std::numeric_limits<uint32_t>::max()}));
    if (!got.ok()) {
      lk.lock();
      if (base::Is(got.error(), base::ErrEOF)) return {sent, {}};
      return {sent, got.error()};
    }
    if (*got == 0) {
      if (idle) {
        *idle = true;
        return {sent, {}};
      }
      if (auto err = AwaitSocket(fd, POLLIN, relay_wake_)) return {sent, err};
      lk.lock();
      continue;
    }
    lk.lock();
    write_.current += *got;
    lk.unlock();
    auto err = mux_->SendSpliced(NewDataFrame(owner_, id_, static_cast<uint32_t>(*got)), out_r_, *got);
    lk.lock();
    if (err) {
      // Bytes a failed frame left behind must not go out in front of a later one.
      char scratch[4096];
      while (::read(out_r_, scratch, sizeof scratch) > 0) {
      }
      return {sent, err};
    }
    sent += *got;
  }
}

bool Channel::CanSpliceFromNow() { return mux_->conn_->CanSplice(); }

void Channel::MakeOutPipe() {
  if (relay_wake_ < 0) relay_wake_ = MakeWake();
  if (out_w_ < 0 && relay_wake_ >= 0 && mux_->conn_->CanSplice()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      out_r_ = fds[0];
      out_w_ = fds[1];
      (void)::fcntl(out_w_, F_SETPIPE_SZ, static_cast<int>(kDefaultWindow));
    }
  }
}

bool Channel::SpliceFromNow(int fd, int64_t* moved, bool* ended) {
  size_t credit;
  {
    std::lock_guard lk(m_);
    // A new stream's first bytes go from the thread that started it: the pipe is made here
    // then, as SpliceFrom makes it.
    MakeOutPipe();
    // Only a relay that has its pipe, and that holds credit now.
    if (out_w_ < 0 || from_now_err_ || close_received_ || close_sent || shutdown_sent_) return false;
    const int64_t c = static_cast<int64_t>(write_.allowed - write_.current);
    // A new channel's first grant follows its open: the way parks until it comes (kCredit),
    // rather than a worker waiting for it with the socket's first bytes.
    if (c <= 0) return true;
    credit = std::min<size_t>(static_cast<size_t>(c), netconn::kLoopBurst);
  }
  auto r = mux_->SendSplicedIfRoom(
      [&]() -> base::Result<size_t> {
        auto got = SpliceSocketIn(fd, out_w_, credit);
        if (got.ok() && *got > 0) {
          std::lock_guard lk(m_);
          write_.current += *got;
        }
        return got;
      },
      [&](size_t n) { return NewDataFrame(owner_, id_, static_cast<uint32_t>(n)); }, out_r_);
  if (!r.room) return false;
  *moved += static_cast<int64_t>(r.n);
  if (!r.err) return true;
  // The end of fd's stream is read again by SpliceFrom; any other failure is kept for it, as is
  // one of the link's (which fails every send after it anyway).
  if (r.n > 0 || !base::Is(r.err, base::ErrEOF)) {
    std::lock_guard lk(m_);
    from_now_err_ = r.err;
  } else if (ended) {
    *ended = true;
  }
  return false;
}

IOResult Channel::SpliceTo(int fd, bool* unsupported, bool* idle) {
  *unsupported = false;
  // A parked relay comes back to a sink that is still set up: the link's reader went on
  // passing payloads to the socket meanwhile.
  if (!sinking_ && !SetUpSink(fd, unsupported)) return {};
  // What the link's reader could not pass on comes here, in order, and is written as a copy
  // loop would.
  std::unique_ptr<char[]> buf(new char[kDefaultWindow]);
  size_t written = 0;
  base::Error err;
  netconn::SigpipeHold hold;
  for (;;) {
    bool empty = false;
    IOResult r = ReadChunk(buf.get(), kDefaultWindow, nullptr, idle ? &empty : nullptr);
    if (empty) {
      *idle = true;
      return {written + sunk_.exchange(0), {}};
    }
    size_t at = 0;
    while (at < r.n) {
      const ssize_t w = ::send(fd, buf.get() + at, r.n - at, MSG_NOSIGNAL);
      if (w > 0) {
        at += static_cast<size_t>(w);
        PassedOn(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        err = base::Errno(errno);
        break;
      }
      if (close_sent) {
        err = base::ErrClosed;
        break;
      }
      if ((err = AwaitSocket(fd, POLLOUT, sink_wake_))) break;
    }
    written += at;
    pipe_.Released();
    if (err) break;
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) err = r.err;
      break;
    }
  }
  {
    std::lock_guard lk(sink_mu_);
    sink_fd_ = -1;
  }
  pipe_.SetSink(false);
  sinking_ = false;
  return {written + sunk_.exchange(0), err};
}

bool Channel::SpliceToNow(int fd) {
  bool unsupported = false;
  if (!sinking_ && !SetUpSink(fd, &unsupported)) return false;
  // Bytes or the end that came before the sink was set wait for SpliceTo, which writes them
  // in order ahead of what the link's reader passes on.
  return pipe_.SinkFree();
}

bool Channel::SpliceToEndNow(int /*fd*/, int64_t* moved) {
  if (!sinking_ || !pipe_.DrainedAtEnd()) return false;
  // The link's reader may be passing a payload on: the relay's run then tidies up.
  std::unique_lock lk(sink_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  sink_fd_ = -1;
  lk.unlock();
  pipe_.SetSink(false);
  sinking_ = false;
  *moved += static_cast<int64_t>(sunk_.exchange(0));
  return true;
}

bool Channel::SetUpSink(int fd, bool* unsupported) {
  if (sink_wake_ < 0) sink_wake_ = MakeWake();
  if (sink_w_ < 0 && sink_wake_ >= 0 && mux_->conn_->CanSplice()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      // Room for the largest payload the peer may send, each piece of it in a slot of its own.
      if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kDefaultWindow)) >= static_cast<int>(kDefaultWindow)) {
        sink_r_ = fds[0];
        sink_w_ = fds[1];
      } else {
        ::close(fds[0]);
        ::close(fds[1]);
      }
    }
  }
  if (sink_w_ < 0) {
    *unsupported = true;
    return false;
  }
  MakeNonBlocking(fd);
  // The peer sends a frame per window's worth it may send; with one window in flight the
  // two ends take turns. Granting a few lets its next frames come while this end passes the
  // last ones on, at the cost of holding more for a socket that stalls. Only a stream that has
  // used half of what it holds needs it: granted at once, every new stream's first payload,
  // however small, called for a grant that crossed the link alone and woke both of its ends.
  {
    const uint64_t deep = mux_->RelayWindow(destination_);
    std::lock_guard lk(m_);
    // A read buffer the user made larger already holds.
    if (read_.max < deep) deeper_ = deep;
  }
  {
    std::lock_guard lk(sink_mu_);
    sink_fd_ = fd;
  }
  pipe_.SetSink(true);
  sinking_ = true;
  return true;
}

void Channel::RecvWindowUpdate(uint64_t seq) {
  bool wake, credit;
  {
    std::lock_guard lk(m_);
    credit = static_cast<int64_t>(write_.allowed - write_.current) <= 0 &&
             static_cast<int64_t>(seq - write_.current) > 0;
    write_.allowed = seq;
    wake = BumpWriters();
  }
  if (wake) c_.notify_all();
  // A relay parked without credit moves its socket's bytes on this thread once the credit comes.
  if (credit) hook_.Call(netconn::SocketRelay::kCredit);
}

std::optional<IOResult> Channel::AwaitCredit(std::unique_lock<std::mutex>& lk, size_t sent, int64_t* credit_out) {
  for (;;) {
    if (close_received_ || close_sent || shutdown_sent_) return IOResult{sent, base::ErrEOF};
    const int64_t credit = static_cast<int64_t>(write_.allowed - write_.current);
    if (credit > 0) {
      *credit_out = credit;
      return std::nullopt;
    }
    const uint64_t seen = wakeups_;
      if (!HasDeadline(write_deadline_)) {
        // A writer waiting for a new channel's first grant goes on to write, not to read,
        // and is then likely to wait for the other end's answer, which would find nobody at
        // the link until the loop's recheck. A busy stream's writer is back for its next
        // grant at once: waking the loop for each would cost it a wake-up per grant.
        const bool back_soon = write_.allowed > 0;
        writers_leading_++;
        lk.unlock();
        const bool led = mux_->Lead(
                             nullptr,
                             [&] {
                               std::lock_guard l(m_);
                               return wakeups_ != seen;
                             },
                             back_soon) == MuxCore::LeadResult::Done;
        lk.lock();
        writers_leading_--;
        if (led) continue;
      }
      writers_waiting_++;
      if (!HasDeadline(write_deadline_)) {
        c_.wait(lk, [&] { return wakeups_ != seen; });
      } else if (const base::Time deadline = write_deadline_; base::Now() < deadline) {
        c_.wait_until(lk, deadline, [&] { return wakeups_ != seen; });
      }
      writers_waiting_--;
      if (wakeups_ == seen && HasDeadline(write_deadline_) && base::Now() >= write_deadline_) {
        return IOResult{sent, ErrTimeout};
      }
  }
}

IOResult Channel::Write(const void* buf, size_t n) {
  if (n == 0) return {0, {}};
  const char* p = static_cast<const char*>(buf);
  size_t sent = 0;
  std::unique_lock lk(m_);
  while (sent < n) {
    int64_t credit = 0;
    if (auto end = AwaitCredit(lk, sent, &credit)) return *end;
    const size_t k = std::min<uint64_t>({n - sent, static_cast<uint64_t>(credit),
                                         std::numeric_limits<uint32_t>::max()});
    write_.current += k;
    lk.unlock();
    auto err = mux_->SendQueued(NewDataFrame(owner_, id_, static_cast<uint32_t>(k)), p + sent, k);
    lk.lock();
    if (err) return {sent, err};
    sent += k;
  }
  return {sent, {}};
}

IOResult Channel::TryWrite(const void* buf, size_t n) {
  if (n == 0) return {0, {}};
  std::unique_lock lk(m_);
  if (close_received_ || close_sent || shutdown_sent_) return {0, base::ErrEOF};
  if (static_cast<int64_t>(write_.allowed - write_.current) < static_cast<int64_t>(n) ||
      n > std::numeric_limits<uint32_t>::max()) {
    return {0, {}};
  }
  write_.current += n;
  lk.unlock();
  if (auto err = mux_->SendQueued(NewDataFrame(owner_, id_, static_cast<uint32_t>(n)), buf, n)) return {0, err};
  return {n, {}};
}

IOResult Channel::WriteIfRoom(const void* buf, size_t n) {
  if (n == 0) return {0, {}};
  std::unique_lock lk(m_);
  if (close_received_ || close_sent || shutdown_sent_) return {0, base::ErrEOF};
  // A writer that waits for credit goes first: bytes sent past it would overtake its own.
  if (writers_waiting_ > 0 || static_cast<int64_t>(write_.allowed - write_.current) < static_cast<int64_t>(n) ||
      n > std::numeric_limits<uint32_t>::max()) {
    return {0, {}};
  }
  write_.current += n;
  lk.unlock();
  std::optional<base::Error> sent = mux_->SendQueuedIfRoom(NewDataFrame(owner_, id_, static_cast<uint32_t>(n)), buf, n);
  if (sent) return *sent ? IOResult{0, *sent} : IOResult{n, {}};
  // Nothing went: the credit is the channel's again.
  lk.lock();
  write_.current -= n;
  return {0, {}};
}

base::Error Channel::CloseWrite() {
  {
    std::lock_guard lk(m_);
    const bool was = shutdown_sent_ || close_sent;
    shutdown_sent_ = true;
    if (was) return {};
  }
  const Frame f = NewShutdownFrame(owner_, id_);
  if (auto err = QueueEndsScope::Active() ? mux_->SendNeverWait(f) : mux_->Send(f, nullptr, 0)) return err;
  std::lock_guard lk(m_);
  WakeWriters();
  WakeRelay();
  return {};
}

void Channel::DropOwnReference() {
  WakeWriters();
  mux_->DecrChannelRef(this);
}

base::Error Channel::Close() {
  if (NoWaitScope::Active() && !QueueEndsScope::Active()) {
    // Its frame may wait for the link's room, and its end of reads changes the channel under
    // the caller's own hook.
    base::detail::RunOnPool("channel close", [self = shared_from_this()] { self->Close().IgnoreError(); });
    return {};
  }
  if (close_sent.exchange(true)) return {};
  EndOwnReads();
  const Frame f = NewCloseFrame(owner_, id_);
  if (auto err = QueueEndsScope::Active() ? mux_->SendNeverWait(f) : mux_->Send(f, nullptr, 0)) return err;
  std::lock_guard lk(m_);
  DropOwnReference();
  return {};
}

void Channel::Abandon() {
  if (close_sent.exchange(true)) return;
  EndOwnReads();
  mux_->SendNoWait(NewCloseFrame(owner_, id_));
  std::lock_guard lk(m_);
  DropOwnReference();
}

void Channel::EndOwnReads() {
  // A leaked channel ignores the peer's answering Close: without this its reads would wait
  // for ever on a channel its own user has closed.
  pipe_.CloseWrite();
  mux_->KickLeader();
  mux_->ReaderGone(this);
  WakeRelay();
}

base::Error Channel::CloseRead() {
  pipe_.CloseWrite();
  mux_->KickLeader();
  mux_->ReaderGone(this);
  return {};
}

bool Channel::EndPeerSide(bool from_wire) {
  pipe_.CloseWrite();
  if (!from_wire) mux_->KickLeader();
  std::lock_guard lk(m_);
  close_received_ = true;
  if (from_wire) peer_close_seen = true;
  WakeWriters();
  WakeRelay();
  // The peer's reference is dropped once, whether by its Close or by CloseChannels.
  const bool first = !peer_ref_dropped_;
  peer_ref_dropped_ = true;
  return first;
}

bool Channel::RecvClose() {
  if (ignore_shutdown_close) {
    peer_close_seen = true;
    return false;
  }
  return EndPeerSide(true);
}

bool Channel::ForceClose() { return EndPeerSide(false); }

void Channel::RecvShutdown() {
  if (!ignore_shutdown_close) pipe_.CloseWrite();
}

bool Channel::ChargeReceived(uint64_t n, uint64_t* credit) {
  std::lock_guard lk(m_);
  *credit = granted_ - received_;
  if (n > *credit) return false;
  received_ += n;
  return true;
}

base::Error Channel::SetDeadline(base::Time t) {
  if (auto err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

base::Error Channel::SetReadDeadline(base::Time t) {
  pipe_.SetReadDeadline(t);
  mux_->KickLeader();
  return {};
}

base::Error Channel::SetWriteDeadline(base::Time t) {
  std::lock_guard lk(m_);
  write_deadline_ = t;
  WakeWriters();
  return {};
}

base::Error Channel::SetReadBuffer(size_t size) {
  std::lock_guard lk(m_);
  // The read buffer is what the peer may make us hold: bounded.
  read_.max = std::min<uint64_t>(size, kMaxWindow);
  deeper_ = 0;  // the user's size holds
  return {};
}

base::Error Channel::SetWriteBuffer(size_t size) {
  std::lock_guard lk(m_);
  write_.max = size;
  return {};
}

std::string Channel::String() {
  std::lock_guard lk(m_);
  std::string s = base::Sprintf("ID %d -> %s ", id_, destination_.String());
  if (close_received_) s.append("closeReceived ");
  if (close_sent) s.append("closeSent ");
  if (shutdown_sent_) s.append("shutdownSent ");
  return s;
}

// ---- UDP ----

namespace {

// The channel read through the encapsulator's buffer: a datagram's fields are many small
// reads, and one channel read brings in what has arrived of this datagram and the next ones.
class ChannelSource : public ByteSource {
 public:
  ChannelSource(Channel& ch, std::vector<char>& buf, size_t& pos, size_t& end)
      : ch_(ch), buf_(buf), pos_(pos), end_(end) {}
  base::Error ReadFull(void* out, size_t n) override {
    char* p = static_cast<char*>(out);
    size_t got = 0;
    while (got < n) {
      if (pos_ < end_) {
        const size_t k = std::min(n - got, end_ - pos_);
        std::memcpy(p + got, buf_.data() + pos_, k);
        pos_ += k;
        got += k;
        continue;
      }
      pos_ = end_ = 0;
      // A large rest goes straight to the caller; a small one fills the buffer.
      const bool direct = n - got >= buf_.size();
      IOResult r = direct ? ch_.Read(p + got, n - got) : ch_.Read(buf_.data(), buf_.size());
      if (direct) {
        got += r.n;
      } else {
        end_ = r.n;
      }
      if (r.err && r.n == 0) return (got > 0 && base::Is(r.err, base::ErrEOF)) ? base::ErrUnexpectedEOF : r.err;
    }
    return {};
  }

 private:
  Channel& ch_;
  std::vector<char>& buf_;
  size_t& pos_;
  size_t& end_;
};

class ChannelSink : public ByteSink {
 public:
  explicit ChannelSink(Channel& ch) : ch_(ch) {}
  base::Error WriteAll(const void* buf, size_t n) override { return ch_.Write(buf, n).err; }

 private:
  Channel& ch_;
};

}  // namespace

void UDPEncapsulatorImpl::SpillHeld() {
  if (!held_.data) return;
  const size_t k = hend_ - hpos_;
  if (rbuf_.size() < k) rbuf_.resize(k);
  std::memcpy(rbuf_.data(), held_.data.get() + hpos_, k);
  rpos_ = 0;
  rend_ = k;
  ch_->ReturnChunk(std::move(held_));
  held_ = {};
  hpos_ = hend_ = 0;
}

base::Result<size_t> UDPEncapsulatorImpl::ReadFromUDP(void* buf, size_t n, UDPAddr* from) {
  std::lock_guard lk(r_);
  if (rbuf_.empty()) rbuf_.resize(kReadAhead);
  SpillHeld();  // a reader that took datagrams in place before reads on from where they ended
  ChannelSource src(*ch_, rbuf_, rpos_, rend_);
  auto d = UnmarshalDatagram(src, buf, n);
  if (!d.ok()) return d.error();
  // A channel of large datagrams reads ahead a frame's worth: a reader that waits with room
  // for a whole frame takes it off the link itself, with no hand-off from the link's thread.
  if (d->payloadlen > kReadAhead / 4 && rbuf_.size() < kBulkReadAhead) rbuf_.resize(kBulkReadAhead);
  if (from) *from = std::move(d->addr);
  return d->copied;
}

namespace {
// The whole records from p[*pos] up to end, up to max of them (from out[count] on), in place.
size_t scanRecords(const char* p, size_t* pos, size_t end, iovec* out, size_t count, size_t max) {
  while (count < max) {
    std::string_view payload;
    const size_t len = ScanDatagram(p + *pos, end - *pos, &payload);
    if (len == 0) break;
    out[count++] = {const_cast<char*>(payload.data()), payload.size()};
    *pos += len;
  }
  return count;
}
}  // namespace

base::Result<size_t> UDPEncapsulatorImpl::ReadDatagramsReady(iovec* out, size_t max, bool* idle) {
  if (idle) *idle = false;
  std::lock_guard lk(r_);
  if (rbuf_.empty()) rbuf_.resize(kReadAhead);
  for (;;) {
    if (rpos_ < rend_) {
      if (size_t count = scanRecords(rbuf_.data(), &rpos_, rend_, out, 0, max)) return count;
      // Part of a record is at hand; the rest comes by a plain read behind it. That part moves
      // to the front, and a buffer that is full with no whole record in it grows to hold the
      // longest one.
      if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      if (rend_ == rbuf_.size()) rbuf_.resize(std::max(kBulkReadAhead, kMaxDatagramRecord));
      IOResult r = ch_->ReadChunk(rbuf_.data() + rend_, rbuf_.size() - rend_, nullptr, idle);
      rend_ += r.n;
      if (r.err && r.n == 0) return base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err;
      if (idle && *idle && r.n == 0) return size_t{0};
      continue;
    }
    rpos_ = rend_ = 0;
    if (held_.data) {
      if (size_t count = scanRecords(held_.data.get(), &hpos_, hend_, out, 0, max)) return count;
      // The chunk is used up, or ends with the first part of a record, which the buffer
      // takes to join with what follows.
      SpillHeld();
      continue;
    }
    // The peer writes whole records to a frame, and a frame is one chunk: taken whole, its
    // records are sent from where they arrived. A reader that waits offers the buffer, whose
    // bytes are then scanned as above.
    BufferedPipe::Chunk c;
    IOResult r = ch_->ReadChunk(rbuf_.data(), rbuf_.size(), &c, idle);
    if (c.data) {
      held_ = std::move(c);
      hpos_ = held_.off;
      hend_ = held_.off + r.n;
    } else {
      rend_ = r.n;
    }
    if (r.err && r.n == 0) return r.err;
    if (idle && *idle && r.n == 0) return size_t{0};
  }
}

base::Result<size_t> UDPEncapsulatorImpl::WriteToUDP(const void* buf, size_t n, const UDPAddr& to) {
  std::lock_guard lk(w_);
  ChannelSink sink(*ch_);
  if (auto err = MarshalDatagram(sink, std::string_view(static_cast<const char*>(buf), n), to)) return err;
  return n;
}

base::Result<size_t> UDPEncapsulatorImpl::WriteRecords(const void* records, size_t n, bool wait) {
  std::lock_guard lk(w_);
  return WriteResult(wait ? ch_->Write(records, n) : ch_->TryWrite(records, n));
}

base::Error UDPEncapsulatorImpl::SetReadBuffer(size_t) {
  return base::Error::New("udpEncapsulator.SetReadBuffer not supported");
}
base::Error UDPEncapsulatorImpl::SetWriteBuffer(size_t) {
  return base::Error::New("udpEncapsulator.SetWriteBuffer not supported");
}

}  // namespace norvak::socketforward::libproxy
