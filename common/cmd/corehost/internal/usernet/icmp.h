// The ICMP relay in front of the gateway stack: the VM's echo requests to addresses outside its
// network leave through the host's own ICMP sockets, and the replies come back to the VM as frames
// from those addresses. Everything else passes through to the stack.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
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

  // Relays replies until ctx ends or a socket fails.
  base::Error Run(const base::Context& ctx);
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
  base::Error ReceiveLoop(const base::Context& ctx, int fd, bool v6);
  void Reply(const FromInternet& in);
  void Collect();

  netutil::IPv4Net vmCIDR_;
  NetworkSwitch* sw_ = nullptr;
  VirtualDevice* underlying_ = nullptr;
  int pc4_ = -1, pc6_ = -1;
  base::Channel<FromInternet> received_{16};
  std::mutex flowsM_;
  std::map<std::string, ICMPFlow> flows_;
};

}  // namespace norvak::corehost::usernet
