// The Ethernet switch of one VM link: frames from the VM go to the gateway device, frames of the
// gateway go to the VM. It learns the VM's MAC, answers router solicitations, keeps broadcasts from
// echoing back, counts failed writes and feeds the capture ring.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/usernet/capture.h"
#include "common/cmd/corehost/internal/usernet/framing.h"
#include "common/cmd/corehost/internal/usernet/stack.h"

namespace norvak::corehost::usernet {

class Switch : public NetworkSwitch {
 public:
  explicit Switch(int mtu) : mtu_(mtu) {}

  void Connect(VirtualDevice* gateway) { gateway_ = gateway; }
  VirtualDevice* Gateway() const { return gateway_; }

  // Serves the link until it fails or ctx ends; closes the connection on return.
  base::Error Run(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, std::string_view protocol);
  // Serves a link of a stream framing from the network's event task, where the connection can
  // be read without waiting and its readiness outlives its Close (a forwarded channel handed
  // over whole): its frames are read as they arrive, and no thread waits between them. done
  // hears what Run would return, on a worker of the event loop, once the link has ended and its
  // connection is closed. False, with nothing started, for any other connection or framing: Run
  // serves those.
  bool Start(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, std::string_view protocol,
             std::function<void(base::Error)> done);

  void DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) override;
  std::optional<MAC> VMLinkAddress() const override;

  void StartPacketCapture(int size, int snaplen);
  void StopPacketCapture();
  std::shared_ptr<PacketRing> Capture() const { return std::atomic_load(&capture_); }

  uint64_t TotalPacketDrops() const { return drops_.load(); }

 private:
  class LinkReader;
  class TxQueue;

  // Sends bytes to the VM: through the queue of a link the event task reads, else at once.
  base::Error WriteOut(netconn::Conn& conn, const uint8_t* p, size_t n);

  // The end of a served link, once its reading has stopped: the drop log still due, the
  // connection closed.
  void Ended(netconn::Conn& conn);
  void Rx(std::span<const uint8_t> frame);
  // Ends a batch of received frames: the gateway's held-back work, then the frames it queued for
  // the VM meanwhile, in one write, then the gateway's work that no frame waits for.
  void EndBatch();
  // Counts a failed write; the drops are logged at most once each 10 s, from a timer.
  void OnPacketDrop(size_t len, const base::Error& err);
  void LogPacketDrops();

  int mtu_;
  VirtualDevice* gateway_ = nullptr;
  std::shared_ptr<netconn::Conn> conn_;
  std::shared_ptr<TxQueue> tx_;  // set before conn_, for a link the event task reads
  Protocol proto_ = Protocol::Quarlen;
  std::shared_ptr<PacketRing> capture_;
  std::atomic<uint64_t> vmMAC_{0};  // 48 bits of MAC plus bit 48 when known
  std::mutex writeLock_;
  std::atomic<uint64_t> drops_{0}, dropLen_{0};
  std::mutex dropM_;
  base::Error lastDrop_;                                // under dropM_
  std::chrono::steady_clock::time_point lastDropLog_;  // under dropM_
  std::vector<uint8_t> txbuf_;  // under writeLock_
  // While the receive task handles a batch (for a link the event task reads: one round of it),
  // what it sends to the VM collects here (stream framings only); other senders write at once,
  // after flushing it to keep the order.
  bool inBatch_ = false;  // read and written by the receive task only
  std::thread::id rxThread_;
  std::vector<uint8_t> pending_;  // under writeLock_
  base::LoopRegistration dropLog_;  // under dropM_; the next log of the drops, when one is due
};

}  // namespace norvak::corehost::usernet
