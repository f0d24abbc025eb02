#include "common/cmd/corehost/internal/usernet/switch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/usernet/stack_core.h"
#include "common/pkg/logger/logger.h"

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

void Switch::Ended(netconn::Conn& conn) {
  base::LoopRegistration dropLog;
  {
    std::lock_guard l(dropM_);
    dropLog = std::move(dropLog_);
  }
  // A log still due goes out now: the drop that ends a link (its stream cannot be resynchronised)
  // is the one most worth telling.
  if (dropLog.Reset()) LogPacketDrops();
  conn.Close().IgnoreError();
}

// A link read by the network's event task, which holds the core's lock through each call: the
// frames of one read form a batch, as the blocking reader's do. It reads a descriptor of its own,
// so that a Close of the connection cannot hand the number the task watches to another file;
// the end of the context shuts the socket down, which the task then reads as the stream's end.
class Switch::LinkReader : public Handler {
 public:
  LinkReader(Switch& sw, const base::Context& parent, std::shared_ptr<netconn::Conn> conn, int fd,
             std::function<void(base::Error)> done)
      : sw_(sw), parent_(parent), conn_(std::move(conn)), fd_(fd), done_(std::move(done)),
        reader_(sw.proto_, MaxFrame(sw.mtu_)) {}
  ~LinkReader() override { ::close(fd_); }

  void Start(std::shared_ptr<LinkReader> self) {
    self_ = std::move(self);
    auto [ctx, cancel] = base::WithCancel(parent_);
    cancel_ = cancel;
    stop_ = base::AfterFuncScoped(ctx, [fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
    auto& core = Core::Get();
    Lock l(core.mu);
    id_ = core.Watch(fd_, EPOLLIN | EPOLLRDHUP, this);
    core.Wake();
  }

  void OnEvents(uint32_t) override {
    if (!self_) return;  // ended: the rest of its end is under way
    {
      std::lock_guard l(sw_.writeLock_);
      sw_.rxThread_ = std::this_thread::get_id();
    }
    base::Error err;
    // A few reads at a time: the task serves the network's other sockets too, and the socket
    // stays ready for the next call.
    for (int reads = 0; reads < 16 && !err; reads++) {
      bool again = false;
      auto n = reader_.ReadSome([&](void* b, size_t len) -> base::Result<size_t> {
        for (;;) {
          const ssize_t r = ::recv(fd_, b, len, MSG_DONTWAIT);
          if (r >= 0) return static_cast<size_t>(r);
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            again = true;
            return size_t{0};
          }
          return base::Errno(errno);
        }
      });
      if (again) break;
      if (n.ok() && *n == 0) n = base::ErrEOF;
      if (!n.ok()) {
        err = base::Wrap(n.error(), reader_.Partial() ? "cannot read packet from socket" : "cannot read size from socket");
        break;
      }
      sw_.inBatch_ = true;
      for (;;) {
        auto got = reader_.TakeBuffered(frame_);
        if (!got.ok()) {
          err = got.error();
          break;
        }
        if (!*got) break;
        sw_.Rx(frame_);
      }
      sw_.EndBatch();
    }
    if (err) End(err);
  }

 private:
  // On the event task: the watch goes at once, the rest on a worker, where waiting for the
  // context's callback cannot hold the task up.
  void End(base::Error err) {
    Core::Get().Unwatch(fd_, id_);
    std::lock_guard lk(m_);
    end_ = base::EventLoop::Process().Post("usernet link end", [self = std::move(self_), err]() mutable {
      base::LoopRegistration mine;  // this callback's own: letting it go does not wait
      {
        std::lock_guard lk(self->m_);
        mine = std::move(self->end_);
      }
      (void)self->stop_.Stop();
      self->cancel_();
      self->sw_.Ended(*self->conn_);
      if (self->parent_.IsDone()) err = {};
      self->done_(err ? base::Wrap(err, "rx") : base::Error{});
    });
  }

  Switch& sw_;
  const base::Context parent_;
  const std::shared_ptr<netconn::Conn> conn_;
  const int fd_;
  const std::function<void(base::Error)> done_;
  FrameReader reader_;
  std::vector<uint8_t> frame_;
  uint64_t id_ = 0;
  std::shared_ptr<LinkReader> self_;  // from the start to the end: the core knows it by address
  base::CancelFunc cancel_;
  base::AfterFuncRegistration stop_;
  std::mutex m_;
  base::LoopRegistration end_;  // under m_
};

bool Switch::Start(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, std::string_view protocol,
                   std::function<void(base::Error)> done) {
  const Protocol proto = ProtocolFromName(protocol);
  // Reads bypass a wrapper that allows it; writes still go through the connection.
  auto* socket = netconn::SocketUnder(*conn);
  if (!IsStream(proto) || !socket) return false;
  const int fd = ::fcntl(socket->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  switchLog().Infof("accepted %s connection", std::string(protocol));
  proto_ = proto;
  conn_ = conn;
  auto reader = std::make_shared<LinkReader>(*this, ctx, std::move(conn), fd, std::move(done));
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
  auto w = conn->Write(txbuf_.data(), txbuf_.size());
  txbuf_.clear();
  if (!w.ok()) {
    // A stream with a partial frame on it cannot be resynchronised.
    conn->Close().IgnoreError();
    OnPacketDrop(frame.size(), w.error());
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
      auto w = conn->Write(txbuf_.data(), txbuf_.size());
      txbuf_.clear();
      if (!w.ok()) {
        conn->Close().IgnoreError();
        OnPacketDrop(0, w.error());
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
