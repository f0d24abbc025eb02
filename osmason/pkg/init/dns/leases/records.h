// The records the egress filter reports each dropped packet with: the destination, then the
// source, as on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvak::osmason::init::dns::leases {

struct flow {
  std::vector<uint8_t> Src, Dst;
  // "dropped packet src = %s, dst = %s".
  std::string String() const;
};

// blocked_packet: 4 bytes of destination, 4 of source; blocked_packet6: 16 and 16. A longer
// record is read from its start; a shorter one is no record.
std::optional<flow> decodeBlockedPacket(std::span<const uint8_t> raw);
std::optional<flow> decodeBlockedPacket6(std::span<const uint8_t> raw);

}  // namespace norvak::osmason::init::dns::leases
