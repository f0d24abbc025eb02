// The records the kernel programs put into their ring buffers (little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace norvak::osmason::init::ebpf {

// The out-of-memory tracer's record: 24 bytes.
struct OOMEvent {
  int32_t Pid = 0;
  int32_t TotalVM = 0;  // pages, the low 32 bits
  std::array<char, 16> Comm{};

  // The command name: Comm up to its first NUL.
  std::string Name() const;
};

// The connect guard's record `event_t`: 8 bytes, the last 3 padding.
struct ConnectEvent {
  uint32_t pid = 0;
  bool pass = false;
};

// Read a record from the front of data; bytes past the record are ignored. An empty record
// fails with EOF, a short one with unexpected EOF.
base::Result<OOMEvent> DecodeOOMEvent(std::span<const uint8_t> data);
base::Result<ConnectEvent> DecodeConnectEvent(std::span<const uint8_t> data);

}  // namespace norvak::osmason::init::ebpf
