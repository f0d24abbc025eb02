#include "common/cmd/corehost/internal/usernet/switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/usernet/stack_core.h"
#include "common/pkg/socketforward/handedchannel.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/linger.h"

namespace norvak::corehost::usernet {

namespace {
const logger::ComponentLogger& switchLog() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("usernet"));
  return *l;
}
uint64_t PackMAC(const uint8_t* m) {
  uint64_t v = uint64_t{1} << 48;
  for (int i = 0; i < 6; i++) v |= uint64_t(m[i]) << (8 * (5 - i));
  return v;
}
}  // namespace

std::optional<MAC> Switch::VMLinkAddress() const {
  uint64_t v = vmMAC_.load();
  if (!(v >> 48)) return std::nullopt;
  MAC m;
  for (int i = 0; i < 6; i++) m[i] = uint8_t(v >> (8 * (5 - i)));
  return m;
}

void Switch::StartPacketCapture(int size, int snaplen) {
  if (auto ring = Capture()) {
    ring->Init();
    return;
  }
  std::atomic_store(&capture_, std::make_shared<PacketRing>(size, snaplen));
}

void Switch::StopPacketCapture() {
  if (auto ring = Capture()) ring->MarkAsStale();
}

base::Error Switch::Run(const base::Context& parent, std::shared_ptr<netconn::Conn> conn, std::string_view protocol) {
  switchLog().Infof("accepted %s connection", std::string(protocol));
  proto_ = ProtocolFromName(protocol);
  conn_ = conn;
  rxThread_ = std::this_thread::get_id();
  auto [ctx, cancel] = base::WithCancel(parent);
  // Closing the connection is what unblocks the receive loop when the context ends.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close().IgnoreError(); });
  base::Error err;
  if (IsStream(proto_)) {
    FrameReader reader(proto_, MaxFrame(mtu_), [&](void* b, size_t n) { return conn->Read(b, n); });
    std::vector<uint8_t> frame;
    while (!ctx.IsDone()) {
      if (auto e = reader.Next(frame)) {
        err = e;
        break;
      }
      inBatch_ = true;
      Rx(frame);
      if (reader.Drained()) EndBatch();
    }
    EndBatch();
  } else {
    std::vector<uint8_t> buf(131072);
    while (!ctx.IsDone()) {
      auto n = conn->Read(buf.data(), buf.size());
      if (!n.ok()) {
        err = base::Wrap(n.error(), "cannot read size from socket");
        break;
      }
      Rx(std::span(buf).first(*n));
      if (gateway_) {
        gateway_->Flush();
        gateway_->AfterBatch();
      }
    }
  }
  cancel();
  stop();
  Ended(*conn);
  if (err && !parent.IsDone()) return base::Wrap(err, "rx");
  return {};
}

// What the network sends the VM over a link that the event task reads, written to the
// connection by a worker of the event loop: the task never waits for the link to take the bytes
// (a channel's write waits for the peer's credit and the link's room) while the host's sockets
// have more for it, and the two run side by side as a bulk stream needs. The writer lingers on
// its worker a moment after a burst; an idle link holds none. A sender that finds the queue full
// waits for the writer, as it would for the link itself; where the writer's run has not started
// (the pool's workers may all wait for the event task, which is the sender) it writes the queue
// itself; the link's reader never waits here (see Send). Bytes go out in the order they were
// queued, one writer at a time. Over a channel of the link, a send that finds nothing queued goes
// straight onto the link where the channel's credit and the link's room take it at once: a short
// exchange then costs no hand-off to the writer's worker.
class Switch::TxQueue : public std::enable_shared_from_this<TxQueue> {
  // Well above what the VM's TCP lets the gateway have in flight towards it: the task, which
  // also reads the VM's frames, waits only for a VM that has stopped reading altogether. A task
  // that waited sooner would stop taking the VM's frames while the VM may be waiting for room
  // for them before it reads again.
  static constexpr size_t kCap = 4 << 20;

 public:
  explicit TxQueue(std::shared_ptr<netconn::Conn> conn) : conn_(std::move(conn)) {
    if (auto* handed = dynamic_cast<socketforward::HandedChannel*>(conn_.get())) direct_ = &handed->Channel();
  }

  // The failure that ended the writing, once one has.
  base::Error Send(const uint8_t* p, size_t n) {
    std::unique_lock lk(m_);
    if (direct_ && !writing_ && queued_.empty() && !err_ && !closed_) {
      // The writer's turn while the bytes go: a sender meanwhile queues behind them.
      writing_ = true;
      lk.unlock();
      auto w = direct_->WriteIfRoom(p, n);
      if (!w.ok()) conn_->Close().IgnoreError();  // as a failed write of the run's
      lk.lock();
      writing_ = false;
      more_.notify_all();
      room_.notify_all();
      if (!w.ok()) {
        err_ = w.error();
        queued_.clear();
        return err_;
      }
      if (*w == n) return {};
    }
    for (;;) {
      if (err_) return err_;
      if (closed_) return base::ErrFileClosed;
      // The link's reader, running a round itself, is what brings the credit the writer waits
      // for: it queues past the cap rather than wait (the VM's windows still bound the queue).
      if (queued_.size() < kCap || socketforward::libproxy::NoWaitScope::Active()) break;
      if (!writing_) {
        WriteQueued(lk, own_);
        continue;
      }
      room_.wait(lk);
    }
    queued_.insert(queued_.end(), p, p + n);
    if (posted_) {
      more_.notify_one();
      return {};
    }
    posted_ = true;
    run_ = base::EventLoop::Process().Post("usernet link tx", [self = shared_from_this()] { self->Run(); });
    return {};
  }

  // No more sends; what is queued is still written.
  void Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    more_.notify_all();
    room_.notify_all();
  }

 private:
  void Run() {
    base::LongWork longWork;  // it waits for the link, and lingers after a burst
    std::vector<uint8_t> out;
    base::LoopRegistration mine;  // this run's own: released from within, it does not wait
    std::unique_lock lk(m_);
    mine = std::move(run_);
    while (!err_) {
      if (writing_) {
        more_.wait(lk, [&] { return !writing_; });
        continue;
      }
      if (queued_.empty()) {
        if (closed_) break;
        more_.wait_for(lk, netconn::kParkLinger, [&] { return !queued_.empty() || closed_ || writing_; });
        if (writing_) continue;
        if (queued_.empty()) break;
      }
      WriteQueued(lk, out);
    }
    posted_ = false;
  }

  // With m_ held and no other writer: writes what is queued, through buf, outside the lock.
  void WriteQueued(std::unique_lock<std::mutex>& lk, std::vector<uint8_t>& buf) {
    writing_ = true;
    buf.swap(queued_);
    room_.notify_all();
    lk.unlock();
    auto w = conn_->Write(buf.data(), buf.size());
    buf.clear();
    if (!w.ok()) conn_->Close().IgnoreError();  // part of a frame may be out: no resynchronising
    lk.lock();
    writing_ = false;
    if (!w.ok()) {
      err_ = w.error();
      queued_.clear();
    }
    room_.notify_all();
    more_.notify_all();
  }

  const std::shared_ptr<netconn::Conn> conn_;
  socketforward::libproxy::MultiplexedConn* direct_ = nullptr;  // conn_'s channel, where it is one
  std::mutex m_;
  std::condition_variable room_, more_;
  std::vector<uint8_t> queued_;  // under m_
  std::vector<uint8_t> own_;     // a sender's writing buffer, used by one writer at a time
  bool writing_ = false;         // one writes, the run or a sender
  bool posted_ = false;          // a run is posted or going
  bool closed_ = false;
  base::Error err_;
  base::LoopRegistration run_;  // the posted run, until it takes it over
};

void Switch::Ended(netconn::Conn& conn) {
  base::LoopRegistration dropLog;
  {
    std::lock_guard l(dropM_);
    dropLog = std::move(dropLog_);
  }
  // A log still due goes out now: the drop that ends a link (its stream cannot be resynchronised)
  // is the one most worth telling.
  if (dropLog.Reset()) LogPacketDrops();
  if (tx_) tx_->Close();
  conn.Close().IgnoreError();
}

base::Error Switch::WriteOut(netconn::Conn& conn, const uint8_t* p, size_t n) {
  if (tx_) return tx_->Send(p, n);
  auto w = conn.Write(p, n);
  return w.ok() ? base::Error{} : w.error();
}

// A link read by the network's event task, which holds the core's lock through each call: what
// the VM is sent during one round of the task forms a batch (BeginRound, EndRound), whatever the
// reads that brought the frames it answers. The task watches a descriptor of
// its own, a copy of the connection's readiness, so that no Close can hand the number it watches
// to another file; the end of the link's context closes the connection (its watcher does), which
// the task then reads as the stream's end.
class Switch::LinkReader : public Handler, public RoundHandler {
  static constexpr int kReadsPerCall = 64;

 public:
  LinkReader(Switch& sw, const base::Context& parent, std::shared_ptr<netconn::Conn> conn,
             netconn::PollableConn& pollable, int fd, std::function<void(base::Error)> done)
      : sw_(sw), parent_(parent), conn_(std::move(conn)), pollable_(pollable), fd_(fd), done_(std::move(done)),
        reader_(sw.proto_, MaxFrame(sw.mtu_)) {}
  ~LinkReader() override { ::close(fd_); }

  void Start(std::shared_ptr<LinkReader> self) {
    self_ = std::move(self);
    auto& core = Core::Get();
    {
      Lock l(core.mu);
      id_ = core.Watch(fd_, EPOLLIN, this);
      core.AddRound(this);
      core.Wake();
    }
    // The VM's frames then go through the core on the link reader's thread whenever the core is
    // free: no wake of the descriptor and of the core's job for each of them, and the core's
    // answers (a bulk stream's acknowledgements) leave from that same thread.
    handed_ = dynamic_cast<socketforward::HandedChannel*>(conn_.get());
    if (handed_) handed_->SetFeeder([this] { return Feed(); });
  }

  // The frames the VM is sent during a round of the task, whatever sends them (the gateway's
  // answers, data from the host's sockets, timers), leave together at its end: a write of the
  // channel per frame would cost a system call and a wake of the VM's reader each.
  void BeginRound() override {
    {
      std::lock_guard l(sw_.writeLock_);
      sw_.rxThread_ = std::this_thread::get_id();
    }
    sw_.inBatch_ = true;
  }
  void EndRound() override { sw_.EndBatch(); }

  void OnEvents(uint32_t) override {
    if (!self_) return;  // ended: the rest of its end is under way
    base::Error err;
    // Bounded reads a call: the task serves the network's other sockets too, and the link stays
    // ready for the next call until a read finds nothing. Their frames join the round's batch.
    for (int reads = 0; reads < kReadsPerCall && !err; reads++) {
      bool again = false;
      auto n = reader_.ReadSome([&](void* b, size_t len) -> base::Result<size_t> {
        auto r = pollable_.ReadNow(b, len);
        if (!r.ok() && r.error() == netconn::ErrNotReady) {
          again = true;
          return size_t{0};
        }
        return r;
      });
      if (again) {
        drained_ = true;
        break;
      }
      if (n.ok() && *n == 0) n = base::ErrEOF;
      if (!n.ok()) {
        err = base::Wrap(n.error(), reader_.Partial() ? "cannot read packet from socket" : "cannot read size from socket");
        break;
      }
      for (;;) {
        auto got = reader_.TakeBuffered(frame_);
        if (!got.ok()) {
          err = got.error();
          break;
        }
        if (!*got) break;
        sw_.Rx(frame_);
      }
    }
    if (err) End(err);
  }

 private:
  // On the thread that changed the channel: a round that reads the link until it is empty.
  bool Feed() {
    return Core::Get().TryRound([this] {
      do {
        drained_ = false;
        OnEvents(EPOLLIN);
      } while (self_ && !drained_);
    });
  }

  // In a round: the watch goes at once, the rest on another worker, where closing the
  // connection cannot hold the core's rounds up.
  void End(base::Error err) {
    Core::Get().Unwatch(fd_, id_);
    sw_.EndBatch();  // the round's end no longer comes for it
    Core::Get().RemoveRound(this);
    std::lock_guard lk(m_);
    end_ = base::EventLoop::Process().Post("usernet link end", [self = std::move(self_), err]() mutable {
      base::LoopRegistration mine;  // this callback's own: letting it go does not wait
      {
        std::lock_guard lk(self->m_);
        mine = std::move(self->end_);
      }
      // Waits for a feed under way, which may be what ended the link.
      if (self->handed_) self->handed_->SetFeeder({});
      self->sw_.Ended(*self->conn_);
      if (self->parent_.IsDone()) err = {};
      self->done_(err ? base::Wrap(err, "rx") : base::Error{});
    });
  }

  Switch& sw_;
  const base::Context parent_;
  const std::shared_ptr<netconn::Conn> conn_;
  netconn::PollableConn& pollable_;  // conn_ itself
  const int fd_;
  const std::function<void(base::Error)> done_;
  FrameReader reader_;
  std::vector<uint8_t> frame_;
  socketforward::HandedChannel* handed_ = nullptr;  // conn_, where it is one
  bool drained_ = false;  // the last read found the link empty; under the core lock
  uint64_t id_ = 0;
  std::shared_ptr<LinkReader> self_;  // from the start to the end: the core knows it by address
  std::mutex m_;
  base::LoopRegistration end_;  // under m_
};

bool Switch::Start(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, std::string_view protocol,
                   std::function<void(base::Error)> done) {
  const Protocol proto = ProtocolFromName(protocol);
  // A socket's descriptor closes with the connection, and a copy of it would not see that
  // close: only a connection whose readiness outlives its Close (a handed-over channel) is read
  // here.
  auto* pollable = dynamic_cast<netconn::PollableConn*>(conn.get());
  if (!IsStream(proto) || !pollable || dynamic_cast<netconn::FdConn*>(conn.get())) return false;
  const int fd = ::fcntl(pollable->PollFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  switchLog().Infof("accepted %s connection", std::string(protocol));
  proto_ = proto;
  tx_ = std::make_shared<TxQueue>(conn);
  conn_ = conn;
  auto reader = std::make_shared<LinkReader>(*this, ctx, std::move(conn), *pollable, fd, std::move(done));
  reader->Start(reader);
  return true;
}

void Switch::Rx(std::span<const uint8_t> frame) {
  // Frames shorter than an Ethernet header carry nothing to deliver.
  if (frame.size() < kEthHeader) return;
  if (auto ring = Capture()) ring->Write(frame);
  vmMAC_.store(PackMAC(&frame[6]));
  uint16_t type = Get16(&frame[12]);
  if (IsRouterSolicitation(frame) && gateway_) {
    MAC dst;
    std::memcpy(dst.data(), &frame[6], 6);
    auto ra = RouterAdvertisement(gateway_->LinkAddress(), dst, 1000, false, false, 0,
                                  *ParseIP6(netutil::IPv6Gateway));
    DeliverNetworkPacket(kEtherIPv6, ra);
    switchLog().Infof("sent router advertisement to %s", MACString(dst));
  }
  if (gateway_) gateway_->DeliverNetworkPacket(type, frame);
}

void Switch::DeliverNetworkPacket(uint16_t, std::span<const uint8_t> frame) {
  auto conn = conn_;
  if (!conn || frame.size() < kEthHeader) return;
  if (std::memcmp(frame.data(), kBroadcastMAC.data(), 6) == 0) {
    auto vm = VMLinkAddress();
    if (!vm || std::memcmp(&frame[6], vm->data(), 6) == 0) return;
  }
  if (!IsStream(proto_)) {
    if (auto ring = Capture()) ring->Write(frame);
    if (auto w = conn->Write(frame.data(), frame.size()); !w.ok()) OnPacketDrop(frame.size(), w.error());
    return;
  }
  std::lock_guard l(writeLock_);
  size_t hs = HeaderSize(proto_);
  if (auto ring = Capture()) ring->Write(frame);
  if (inBatch_ && std::this_thread::get_id() == rxThread_) {
    size_t at = pending_.size();
    pending_.resize(at + hs + frame.size());
    PutLength(proto_, pending_.data() + at, frame.size());
    std::memcpy(pending_.data() + at + hs, frame.data(), frame.size());
    if (pending_.size() < 256 * 1024) return;
  }
  // Header and frame leave in one write: fewer system calls, and never split by another sender.
  txbuf_.swap(pending_);
  size_t at = txbuf_.size();
  if (!(inBatch_ && std::this_thread::get_id() == rxThread_)) {
    txbuf_.resize(at + hs + frame.size());
    PutLength(proto_, txbuf_.data() + at, frame.size());
    std::memcpy(txbuf_.data() + at + hs, frame.data(), frame.size());
  }
  pending_.clear();
  auto err = WriteOut(*conn, txbuf_.data(), txbuf_.size());
  txbuf_.clear();
  if (err) {
    // A stream with a partial frame on it cannot be resynchronised.
    conn->Close().IgnoreError();
    OnPacketDrop(frame.size(), err);
  }
}

void Switch::EndBatch() {
  if (gateway_) gateway_->Flush();
  inBatch_ = false;
  auto conn = conn_;
  {
    std::lock_guard l(writeLock_);
    if (!pending_.empty()) {
      txbuf_.swap(pending_);
      pending_.clear();
      auto err = WriteOut(*conn, txbuf_.data(), txbuf_.size());
      txbuf_.clear();
      if (err) {
        conn->Close().IgnoreError();
        OnPacketDrop(0, err);
      }
    }
  }
  if (gateway_) gateway_->AfterBatch();
}

void Switch::OnPacketDrop(size_t len, const base::Error& err) {
  drops_.fetch_add(1);
  dropLen_.fetch_add(len);
  std::lock_guard l(dropM_);
  lastDrop_ = err;
  if (dropLog_) return;  // due already: it tells of this one too
  const auto at = std::max(std::chrono::steady_clock::now(), lastDropLog_ + std::chrono::seconds(10));
  dropLog_ = base::EventLoop::Process().At("usernet drop reporter", at, [this] { LogPacketDrops(); });
}

void Switch::LogPacketDrops() {
  base::LoopRegistration mine;  // this call's own: released from within, it does not wait
  base::Error err;
  {
    std::lock_guard l(dropM_);
    mine = std::move(dropLog_);
    err = lastDrop_;
    lastDropLog_ = std::chrono::steady_clock::now();
  }
  switchLog().Infof("tx dropped %d packets containing %d bytes. last error: %v", drops_.load(), dropLen_.load(), err);
}

}  // namespace norvak::corehost::usernet
