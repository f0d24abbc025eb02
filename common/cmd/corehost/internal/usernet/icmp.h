// The ICMP relay in front of the gateway stack: the VM's echo requests to addresses outside its
// network leave through the host's own ICMP sockets, and the replies come back to the VM as frames
// from those addresses. Everything else passes through to the stack.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/usernet/stack.h"

namespace norvak::corehost::usernet {

struct ICMPFlow {
  IPAddr vmIP, internet;
  uint16_t id = 0;
  std::chrono::steady_clock::time_point lastUsed;
};

class ICMPRelay : public VirtualDevice {
 public:
  // Opens the host's ICMP sockets; without the IPv4 one the relay cannot work.
  static base::Result<std::unique_ptr<ICMPRelay>> New(const netutil::IPv4Net& vmCIDR, NetworkSwitch* sw,
                                                     VirtualDevice* underlying);
  ~ICMPRelay() override;

  void DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) override;
  std::string IP() const override { return underlying_->IP(); }
  MAC LinkAddress() const override { return underlying_->LinkAddress(); }
  void Flush() override { underlying_->Flush(); }
  void AfterBatch() override { underlying_->AfterBatch(); }

  // Relays replies from the event loop, each on a worker of its pool, until Stop; a socket that
  // fails is reported to `failed`, once, and read no more.
  void Start(std::function<void(base::Error)> failed);
  // Once it has returned nothing of the relay runs; a no-op when it is not started.
  void Stop();
  base::Error Close();

  // The frame the VM gets for an echo `msg` (ICMP header and body) from `src` to `dst`.
  static std::vector<uint8_t> FrameToVM(const MAC& vmMAC, const MAC& gwMAC, const IPAddr& src, const IPAddr& dst,
                                        std::span<const uint8_t> msg);

 private:
  struct FromInternet {
    std::vector<uint8_t> msg;  // the ICMP message, without the IP header
    IPAddr src;
  };
  ICMPRelay() = default;
  base::Error HandleFromVM(bool v6, std::span<const uint8_t> ip);
  // One datagram that has arrived on the socket of that family.
  void Receive(bool v6);
  void Failed(bool v6, base::Error err);
  void Reply(const FromInternet& in);
  void Collect();

  netutil::IPv4Net vmCIDR_;
  NetworkSwitch* sw_ = nullptr;
  VirtualDevice* underlying_ = nullptr;
  int pc4_ = -1, pc6_ = -1;
  std::vector<uint8_t> rx4_, rx6_;  // each its watch's own: its calls come one at a time
  std::mutex runM_;
  std::function<void(base::Error)> failed_;
  bool reported_ = false;
  base::LoopRegistration watch4_, watch6_;
  base::Periodic collector_;
  std::mutex flowsM_;
  std::map<std::string, ICMPFlow> flows_;
};

}  // namespace norvak::corehost::usernet
