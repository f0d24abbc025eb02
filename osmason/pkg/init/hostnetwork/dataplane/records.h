// The records the dataplane's programs report through their ring buffers: each bind and
// release of a socket the engine's containers listen on, and each address translation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvak::osmason::init::hostnetwork::dataplane {

inline constexpr uint32_t kBind = 1, kRelease = 2;

struct BindEvent {
  uint32_t Type = 0, Family = 0, Protocol = 0;
  // Only for an IPv6 socket on :: that takes IPv6 alone.
  bool V6Only = false;
  std::vector<uint8_t> ListenAddr;  // 4 or 16 bytes, network order
  uint16_t Port = 0;
  std::string String() const;
};

struct TraceEvent {
  uint32_t Proto = 0;
  std::vector<uint8_t> OrigDaddr, NatDaddr;
  uint32_t Dport = 0, Action = 0, Step = 0;
  // The record with its field names.
  std::string String() const;
};

// An address of 4 or 16 bytes in its usual text form.
std::string IPText(const std::vector<uint8_t>& ip);

inline constexpr size_t kBindRecordSize = 40, kTraceRecordSize = 60;

// Decodes a record in the object's byte order; nullopt when it is too short.
std::optional<BindEvent> decodeBindEvent(std::span<const uint8_t> raw, bool littleEndian);
std::optional<TraceEvent> decodeTraceEvent(std::span<const uint8_t> raw, bool littleEndian);

}  // namespace norvak::osmason::init::hostnetwork::dataplane
