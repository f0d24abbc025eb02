#include "common/cmd/corehost/internal/usernet/switch.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::usernet {

namespace {
const logger::ComponentLogger& log() {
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
  log().Infof("accepted %s connection", std::string(protocol));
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
  base::LoopRegistration dropLog;
  {
    std::lock_guard l(dropM_);
    dropLog = std::move(dropLog_);
  }
  // A log still due goes out now: the drop that ends a link (its stream cannot be resynchronised)
  // is the one most worth telling.
  if (dropLog.Reset()) LogPacketDrops();
  conn->Close().IgnoreError();
  if (err && !parent.IsDone()) return base::Wrap(err, "rx");
  return {};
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
    log().Infof("sent router advertisement to %s", MACString(dst));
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
  log().Infof("tx dropped %d packets containing %d bytes. last error: %v", drops_.load(), dropLen_.load(), err);
}

}  // namespace norvak::corehost::usernet
