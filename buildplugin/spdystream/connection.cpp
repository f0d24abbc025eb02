/*
 * Keeps the table of SPDY streams that share one network connection, writes their frames and takes
 * the connection down in order. Frames go out through writeFrame or writeData, which serialize on
 * writeLock_ and note the time that monitor, on its own thread, compares with the idle time-out.
 * Close announces the end with GOAWAY and starts shutdown in the background, which waits on
 * streamCond_ for the table to empty before the network connection is closed for good. Wait then
 * picks up the result. An idle expiry empties the table itself and ends in the same Close.
 */
#include <fmt/format.h>

#include "base/context.h"
#include "buildplugin/spdystream/debug.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream {

using detail::Debugf;

namespace {

// The largest 31-bit value, the width SPDY gives a stream identifier.
constexpr StreamId kMaxStreamId = 0x7fffffff;
// How long a close error waits for someone to take it.
constexpr auto kCloseErrorWait = std::chrono::minutes(10);

// Counts from the steady clock's own epoch, so monitor can turn the number back into a time point
// and wall-clock changes cannot shift the idle time.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// fmt formats void pointers but refuses typed ones, so trace arguments pass through here.
const void* id(const void* p) { return p; }

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::NewConnection(std::shared_ptr<netconn::Conn> conn, bool server) {
  netconn::Conn* c = conn.get();
  // The callbacks hold only the raw pointer; conn_ owns the reference that keeps it valid.
  auto framer = spdy::Framer::NewFramer([c](const void* b, size_t n) { return c->Write(b, n); },
                                        [c](void* b, size_t n) { return c->Read(b, n); });
  if (!framer.ok()) return framer.error();
  std::shared_ptr<Connection> s(new Connection(std::move(conn), std::move(*framer), server));
  s->framer_->SetDataBuffers([raw = s.get()] { return raw->takeBuffer(); });
  // A shared pointer here would keep the connection alive for as long as its monitor runs, and the
  // destructor that stops the monitor would never start. The raw one stays valid because the
  // destructor joins the task.
  s->monitorTask_ = base::Task("spdy-idle-monitor", [raw = s.get()] { raw->monitor(); });
  return s;
}

// Parity tells the two sides apart: a server opens even streams and expects odd ones, a client the
// reverse. receivedStreamId_ is the lowest identifier still acceptable from the peer, not the last
// one seen.
Connection::Connection(std::shared_ptr<netconn::Conn> conn, std::unique_ptr<spdy::Framer> framer, bool server)
    : conn_(std::move(conn)),
      framer_(std::move(framer)),
      nextStreamId_(server ? 2 : 1),
      receivedStreamId_(server ? 1 : 2),
      pingId_(server ? 2 : 1) {}

Connection::~Connection() {
  {
    // Set under monitorMu_, so the flag cannot change between the monitor's check and its wait;
    // the notification would be missed there and Join could hang.
    std::lock_guard lock(monitorMu_);
    monitorStop_ = true;
  }
  monitorCv_.notify_all();
  monitorTask_.Join();
}

// ---- idle-aware framing ----

base::Error Connection::writeFrame(spdy::Frame& frame) {
  // Held for the whole frame, so that frames from different threads do not mix on the wire.
  std::lock_guard lock(writeLock_);
  if (writeClosed_) return base::ErrEOF;
  NORVAK_RETURN_IF_ERROR(framer_->WriteFrame(frame));
  lastActivity_.store(nowNanos(), std::memory_order_relaxed);
  return {};
}

base::Error Connection::writeData(StreamId sid, spdy::DataFlags flags, const void* data, size_t n) {
  std::lock_guard lock(writeLock_);
  if (writeClosed_) return base::ErrEOF;
  NORVAK_RETURN_IF_ERROR(framer_->WriteData(sid, flags, data, n));
  lastActivity_.store(nowNanos(), std::memory_order_relaxed);
  return {};
}

// A few buffers are enough: one per reader in step with the read loop.
constexpr size_t kSpareBuffers = 4;

std::vector<uint8_t> Connection::takeBuffer() {
  std::lock_guard lock(buffersMu_);
  if (spareBuffers_.empty()) return {};
  auto b = std::move(spareBuffers_.back());
  spareBuffers_.pop_back();
  return b;
}

void Connection::giveBuffer(std::vector<uint8_t> buf) {
  // A buffer below 4096 bytes, or one that finds the pool full, is simply freed.
  if (buf.capacity() < 4096) return;
  std::lock_guard lock(buffersMu_);
  if (spareBuffers_.size() < kSpareBuffers) spareBuffers_.push_back(std::move(buf));
}

base::Result<std::unique_ptr<spdy::Frame>> Connection::readFrame() {
  auto f = framer_->ReadFrame();
  if (f.ok()) lastActivity_.store(nowNanos(), std::memory_order_relaxed);
  return f;
}

// Only leaves the value for monitor, which alone handles the deadline; of two calls made before it
// wakes, the later wins. Zero stops the timer, a negative value expires at once.
void Connection::SetIdleTimeout(base::Duration timeout) {
  std::lock_guard lock(monitorMu_);
  if (monitorStop_) return;
  newTimeout_ = timeout;
  monitorCv_.notify_all();
}

// Activity does not wake the monitor: each frame only notes its time, and a timer that runs out
// looks at the last activity and waits on when there was some since it was set.
void Connection::monitor() {
  using Clock = std::chrono::steady_clock;
  // Empty while no timer runs: at the start, after a zero time-out and after an expiry, until
  // SetIdleTimeout brings a new value.
  std::optional<Clock::time_point> deadline;
  base::Duration timeout(0);
  std::unique_lock lock(monitorMu_);
  while (!monitorStop_) {
    if (newTimeout_) {
      timeout = *newTimeout_;
      newTimeout_.reset();
      if (timeout == base::Duration(0)) {
        deadline.reset();
      } else {
        deadline = Clock::now() + timeout;
      }
      continue;
    }
    if (!deadline) {
      monitorCv_.wait(lock);
      continue;
    }
    if (Clock::now() < *deadline) {
      monitorCv_.wait_until(lock, *deadline);
      continue;
    }
    // With 100 ms set at 0 and the last frame at 60, the timer runs out at 100, next is 160 and
    // the wait goes on. At 160 without newer frames next equals the deadline and the connection
    // expires. A negative time-out skips this check.
    if (timeout > base::Duration(0)) {
      auto next = Clock::time_point(std::chrono::nanoseconds(lastActivity_.load(std::memory_order_relaxed))) + timeout;
      if (next > *deadline) {
        deadline = next;
        continue;
      }
    }
    deadline.reset();
    lock.unlock();
    std::map<StreamId, std::shared_ptr<Stream>> taken;
    {
      std::unique_lock streams(streamLock_);
      // The swap empties the table in one step, so shutdown finds no streams to wait for and the
      // resets run without streamLock_.
      taken.swap(streams_);
      streamCond_.notify_all();
    }
    // The reference moves into the task: the last one must not be dropped on this thread, whose
    // connection's destructor waits for it.
    if (auto self = weak_from_this().lock()) {
      base::ProcessTasks().Go("spdy-idle-expiry", [self = std::move(self), taken = std::move(taken)](const base::Context&) {
        for (auto& [sid, s] : taken) {
          s->resetStream().IgnoreError();  // the connection goes away next; a failed reset changes nothing
        }
        self->Close().IgnoreError();  // an idle connection has nobody to tell
      });
    }
    lock.lock();
  }
}

// ---- stream table ----

std::shared_ptr<Stream> Connection::getStream(StreamId sid) {
  std::shared_lock lock(streamLock_);
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::addStream(const std::shared_ptr<Stream>& s) {
  std::unique_lock lock(streamLock_);
  streams_[s->streamId_] = s;
  Debugf("({}) ({}) Stream added, broadcasting: {}", id(this), id(s.get()), s->streamId_);
  streamCond_.notify_all();
}

void Connection::removeStream(const std::shared_ptr<Stream>& s) {
  std::unique_lock lock(streamLock_);
  streams_.erase(s->streamId_);
  Debugf("({}) ({}) Stream removed, broadcasting: {}", id(this), id(s.get()), s->streamId_);
  streamCond_.notify_all();
}

// A stream leaves the table only when both directions are done; if our side is still open it
// stays. removeStream takes streamLock_ inside finishLock_, so the opposite order elsewhere could
// deadlock.
void Connection::remoteStreamFinish(const std::shared_ptr<Stream>& s) {
  s->closeRemoteChannels();
  std::lock_guard lock(s->finishLock_);
  if (s->finished_) removeStream(s);
}

// Blocks until the stream is in the table or can no longer come. After the peer opened 2 and 6,
// receivedStreamId_ is 8, so a search for 4 gives null at once, while one for 8 waits for
// addStream's broadcast.
std::shared_ptr<Stream> Connection::FindStream(uint32_t streamId) {
  std::unique_lock lock(streamLock_);
  while (true) {
    auto it = streams_.find(streamId);
    Debugf("({}) Found stream {}? {}", id(this), streamId, it != streams_.end());
    if (it != streams_.end()) return it->second;
    {
      std::lock_guard rid(receiveIdLock_);
      if (streamId < receivedStreamId_) return nullptr;
    }
    // Once reading has ended the peer opens nothing more.
    if (closeChan_.Fired()) return nullptr;
    streamCond_.wait(lock);
  }
}

StreamId Connection::PeekNextStreamId() {
  std::lock_guard lock(nextIdLock_);
  return nextStreamId_;
}

// ---- sending ----

base::Result<std::shared_ptr<Stream>> Connection::CreateStream(const Header& headers, std::shared_ptr<Stream> parent,
                                                                bool fin) {
  // Held until the SYN_STREAM is written, so that new streams reach the peer in rising order of
  // identifier; a peer refuses one below the last it accepted.
  std::lock_guard lock(nextIdLock_);
  if (nextStreamId_ > kMaxStreamId) return base::Error::New("Unable to get new stream id");
  StreamId sid = nextStreamId_;
  nextStreamId_ += 2;
  std::shared_ptr<Stream> s(new Stream(sid, std::move(parent), shared_from_this(), headers, 0, false));
  Debugf("({}) ({}) Create stream", id(this), id(s.get()));
  // In the table before the frame goes out, or a quick reply could find no stream.
  addStream(s);
  NORVAK_RETURN_IF_ERROR(sendStream(s, fin));
  return s;
}

base::Error Connection::sendStream(const std::shared_ptr<Stream>& s, bool fin) {
  if (fin) {
    std::lock_guard lock(s->finishLock_);
    // Set before the write: the peer's own FIN may come back at once, and remoteStreamFinish
    // removes the stream only if it sees this flag.
    s->finished_ = true;
  }
  spdy::SynStreamFrame f;
  f.streamId = s->streamId_;
  f.AssociatedToStreamId = s->parent_ ? s->parent_->streamId_ : 0;
  f.Headers = s->headers_;
  f.CFHeader.Flags = fin ? spdy::ControlFlagFin : 0;
  return writeFrame(f);
}

namespace {
// Replies and later headers differ only in frame type. The write method comes in as a member
// pointer formed inside Connection's methods, so this free function needs no access to it by name.
template <typename F>
base::Error headerFrame(Connection* c, base::Error (Connection::*write)(spdy::Frame&), StreamId sid, const Header& headers,
                        bool fin) {
  F f;
  f.streamId = sid;
  f.Headers = headers;
  f.CFHeader.Flags = fin ? spdy::ControlFlagFin : 0;
  return (c->*write)(f);
}
}  // namespace

base::Error Connection::sendReply(const Header& headers, const std::shared_ptr<Stream>& s, bool fin) {
  return headerFrame<spdy::SynReplyFrame>(this, &Connection::writeFrame, s->streamId_, headers, fin);
}

base::Error Connection::sendHeaders(const Header& headers, const std::shared_ptr<Stream>& s, bool fin) {
  return headerFrame<spdy::HeadersFrame>(this, &Connection::writeFrame, s->streamId_, headers, fin);
}

base::Error Connection::sendReset(spdy::RstStreamStatus status, const std::shared_ptr<Stream>& s) {
  spdy::RstStreamFrame f;
  f.streamId = s->streamId_;
  f.Status = status;
  return writeFrame(f);
}

base::Result<base::Duration> Connection::Ping() {
  uint32_t pid;
  auto sig = std::make_shared<Signal>();
  {
    std::lock_guard lock(pingLock_);
    pid = pingId_;
    // Steps by two to keep the side's parity and wraps to the start: a client goes from 0x7fffffff
    // to 1, a server from 0x80000000 to 2.
    pingId_ = pingId_ > 0x7ffffffe ? pingId_ - 0x7ffffffe : pingId_ + 2;
    // Registered before the frame is written, so the echo cannot arrive ahead of its signal.
    pingChans_[pid] = sig;
  }
  // Drops the registration on every return path. It is declared before the second lock on
  // pingLock_ and so destroyed after it; the other way round the destructor would lock a mutex
  // this thread already holds.
  struct Unregister {
    Connection* c;
    uint32_t pid;
    ~Unregister() {
      std::lock_guard lock(c->pingLock_);
      c->pingChans_.erase(pid);
    }
  } unregister{this, pid};
  auto start = std::chrono::steady_clock::now();
  spdy::PingFrame f;
  f.Id = pid;
  NORVAK_RETURN_IF_ERROR(writeFrame(f));
  // The end of reading fires every waiting ping's signal too; the echo is told apart by the flag.
  sig->Wait();
  std::lock_guard lock(pingLock_);
  if (!echoed_.count(pid)) return base::Error::New("connection closed");
  echoed_.erase(pid);
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
}

// Only the first call sends GOAWAY and starts the shutdown; later ones return success at once. A
// failed write is reported, but the shutdown runs all the same.
base::Error Connection::Close() {
  StreamId last;
  {
    std::lock_guard lock(receiveIdLock_);
    if (goneAway_) return {};
    goneAway_ = true;
    // receivedStreamId_ is one step of two ahead: 8 names stream 6, while the initial 1 or 2 means
    // no peer stream was accepted and gives 0.
    last = receivedStreamId_ > 2 ? receivedStreamId_ - 2 : 0;
  }
  spdy::GoAwayFrame f;
  f.LastGoodStreamId = last;
  f.Status = spdy::GoAwayOK;
  base::Error err = writeFrame(f);
  auto self = shared_from_this();
  base::ProcessTasks().Go("spdy-shutdown", [self](const base::Context& ctx) { self->shutdown(ctx, self->closeTimeout_); });
  return err;
}

void Connection::shutdown(const base::Context& ctx, base::Duration closeTimeout) {
  {
    std::lock_guard lock(shutdownLock_);
    if (hasShutdown_) return;
    hasShutdown_ = true;
  }
  // The process's end stops the waits below.
  auto stopWaits = base::AfterFuncScoped(ctx, [this] {
    { std::unique_lock lock(streamLock_); }
    streamCond_.notify_all();
    { std::lock_guard lock(shutdownMu_); }
    shutdownCv_.notify_all();
  });
  base::Error closeErr;
  {
    std::unique_lock lock(streamLock_);
    auto empty = [&] {
      if (!streams_.empty()) Debugf("Streams opened: {}", streams_.size());
      return streams_.empty() || ctx.IsDone();
    };
    bool closed = false;
    if (closeTimeout > base::Duration(0)) {
      // With a positive time-out, streams still open when it runs out have the network connection
      // closed under them; the wait below then has no limit. The lock is released around Close so
      // that streams can be removed meanwhile.
      if (!streamCond_.wait_for(lock, closeTimeout, empty)) {
        lock.unlock();
        closeErr = conn_->Close();
        closed = true;
        lock.lock();
      }
    }
    streamCond_.wait(lock, empty);
    lock.unlock();
    if (!closed) closeErr = conn_->Close();
  }
  std::unique_lock lock(shutdownMu_);
  if (closeErr) {
    shutdownErr_ = closeErr;
    shutdownCv_.notify_all();
    // A waiter takes the error by resetting shutdownErr_. Until then, or until the wait ends,
    // shutdownClosed_ stays false.
    bool taken = shutdownCv_.wait_for(lock, kCloseErrorWait, [&] { return !shutdownErr_.has_value() || ctx.IsDone(); });
    if (!taken || shutdownErr_) {
      shutdownErr_.reset();
      if (!ctx.IsDone()) {
        Debugf("Unhandled close error after {}: {}", base::FormatDuration(kCloseErrorWait), closeErr.Message());
      }
    }
  }
  shutdownClosed_ = true;
  shutdownCv_.notify_all();
  // The callback of stopWaits locks shutdownMu_ too, so it is released before Stop.
  lock.unlock();
  stopWaits.Stop();
}

base::Error Connection::CloseWait() {
  NORVAK_RETURN_IF_ERROR(Close());
  return Wait(base::Duration(0));
}

// Zero or a negative time-out waits without limit. A close error goes to one caller only; the next
// one waits for shutdownClosed_ and gets success.
base::Error Connection::Wait(base::Duration waitTimeout) {
  std::unique_lock lock(shutdownMu_);
  auto done = [&] { return shutdownErr_.has_value() || shutdownClosed_; };
  if (waitTimeout > base::Duration(0)) {
    if (!shutdownCv_.wait_for(lock, waitTimeout, done)) return ErrTimeout;
  } else {
    shutdownCv_.wait(lock, done);
  }
  if (!shutdownErr_) return {};
  base::Error err = *shutdownErr_;
  shutdownErr_.reset();
  shutdownCv_.notify_all();
  return err;
}

void Connection::NotifyClose(std::shared_ptr<base::Channel<std::shared_ptr<Stream>>> sink, base::Duration timeout) {
  lastStreamChan_ = std::move(sink);
  goAwayTimeout_ = timeout;
}

}  // namespace norvak::buildplugin::spdystream
