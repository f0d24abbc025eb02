// Ethernet, ARP, IPv4 and IPv6 header reading and the few frames the gateway builds itself. Every
// reader checks lengths first: frames come from the VM and may be anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvak::corehost::usernet {

using MAC = std::array<uint8_t, 6>;
using IP6 = std::array<uint8_t, 16>;

inline constexpr size_t kEthHeader = 14;
inline constexpr uint16_t kEtherIPv4 = 0x0800;
inline constexpr uint16_t kEtherARP = 0x0806;
inline constexpr uint16_t kEtherIPv6 = 0x86DD;
inline constexpr MAC kBroadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::string MACString(const MAC& m);
std::optional<MAC> ParseMAC(std::string_view text);
std::optional<IP6> ParseIP6(std::string_view text);
std::string IP6String(const IP6& a);

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Ones' complement sum over data, folded into a checksum by Checksum.
uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t Checksum(uint32_t sum);

// The EtherType of a frame, or nothing when the frame is shorter than an Ethernet header.
std::optional<uint16_t> EtherType(std::span<const uint8_t> frame);

// True for a frame holding an ICMPv6 router solicitation right behind the IPv6 header.
bool IsRouterSolicitation(std::span<const uint8_t> frame);

// A router advertisement frame to `dst` from `src`, IPv6 source `srcIP`, to all nodes, carrying the
// given (already padded) options.
std::vector<uint8_t> RouterAdvertisement(const MAC& src, const MAC& dst, uint16_t lifetime, bool managed,
                                         bool other, uint8_t preference, const IP6& srcIP,
                                         std::span<const uint8_t> options = {});

// The address an ARP reply (operation 2, Ethernet/IPv4) claims, as dotted text; nothing for any
// other network header. `arp` starts at the ARP header.
std::optional<std::string> ARPReplySender(std::span<const uint8_t> arp);
// The target address of an ICMPv6 neighbour advertisement right behind the IPv6 header.
std::optional<std::string> NeighborAdvertTarget(std::span<const uint8_t> ip6);

// The IPv4 address an ARP request (operation 1) asks for, and the asker's MAC and address.
struct ARPRequest {
  MAC senderMAC;
  std::array<uint8_t, 4> senderIP, targetIP;
};
std::optional<ARPRequest> ParseARPRequest(std::span<const uint8_t> arp);
std::vector<uint8_t> ARPReply(const MAC& ourMAC, const std::array<uint8_t, 4>& ourIP, const ARPRequest& req);

}  // namespace norvak::corehost::usernet
