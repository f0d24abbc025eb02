// A DHCPv4 client for the VM's links: one full exchange (discover, offer, request,
// acknowledge) on a link by name, over a packet socket so that it works before the link has
// an address.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::osmason::init::network {

inline constexpr uint8_t kDHCPDiscover = 1, kDHCPOffer = 2, kDHCPRequest = 3, kDHCPAck = 5, kDHCPNak = 6;
inline constexpr uint8_t kOptSubnetMask = 1, kOptRouter = 3, kOptDNS = 6, kOptMTU = 26, kOptRequestedIP = 50,
                         kOptLeaseTime = 51, kOptMessageType = 53, kOptServerID = 54, kOptParams = 55;

struct DHCPMessage {
  uint8_t op = 1;
  uint32_t xid = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::array<uint8_t, 6> chaddr{};
  std::map<uint8_t, std::string> options;

  uint8_t Type() const;
  // "DHCPOFFER xid=0x... yiaddr=... " and the options that matter here.
  std::string Summary() const;
};

std::string MarshalDHCP(const DHCPMessage& m);
base::Result<DHCPMessage> ParseDHCP(const uint8_t* data, size_t n);

// What a conversation leased.
struct Lease {
  std::array<uint8_t, 4> ip{};
  int prefix = 0;
  std::vector<std::array<uint8_t, 4>> routers;
  base::Duration valid{};
};
base::Result<Lease> LeaseFromConversation(const std::vector<DHCPMessage>& conversation);

// One exchange on the link; each read and write gives up after `timeout`.
base::Result<std::vector<DHCPMessage>> ExchangeDHCP(const base::Context& ctx, const std::string& link,
                                                    base::Duration timeout = std::chrono::seconds(3));

}  // namespace norvak::osmason::init::network
