// The DHCPv4 server of the gateway: it leases the VM's one address to the first hardware address
// that asks on a link, with the mask, router, DNS server and MTU of the internal network.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/pkg/netutil/address.h"

namespace norvak::corehost::usernet {

class Stack;

// The lease table of one link: one address, one owner.
class IPPool {
 public:
  explicit IPPool(netutil::IPv4 ip) : ip_(ip) {}
  base::Result<netutil::IPv4> GetOrAssign(const std::string& owner);

 private:
  netutil::IPv4 ip_;
  std::string mac_;
  std::mutex m_;
};

// One DHCP message: the fixed BOOTP fields and the options in their order.
struct DHCPMessage {
  uint8_t op = 0, htype = 1, hlen = 6, hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0, flags = 0;
  netutil::IPv4 ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::array<uint8_t, 16> chaddr{};
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;

  std::optional<std::vector<uint8_t>> Option(uint8_t code) const;
  void SetOption(uint8_t code, std::vector<uint8_t> value);
  std::string HardwareAddr() const;
  // The message type (option 53), 0 when absent.
  uint8_t Type() const;
};
std::optional<DHCPMessage> ParseDHCP(std::span<const uint8_t> data);
std::vector<uint8_t> MarshalDHCP(const DHCPMessage& m);

struct DHCPConfig {
  std::string subnet;
  std::string gatewayIP;
  int mtu = 1500;
};

// The reply to one request, or nothing (with the reason logged).
std::optional<DHCPMessage> DHCPReply(const DHCPConfig& cfg, IPPool& pool, const DHCPMessage& req);

// Serves DHCP on port 67 of the stack until the stack closes.
base::Error ServeDHCP(Stack& stack, DHCPConfig cfg, std::shared_ptr<IPPool> pool);

}  // namespace norvak::corehost::usernet
