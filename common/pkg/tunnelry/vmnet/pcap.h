// Classic pcap files of Ethernet frames (little-endian, microsecond stamps, snap length 1500).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::vmnet {

inline constexpr uint32_t kSnapLen = 1500;

// Where the bytes go: each field is one call, so a failed call leaves a partial record.
using WriteFn = std::function<base::Error(std::span<const uint8_t>)>;

base::Error WritePcapHeader(const WriteFn& w);
// One record: stamp, min(stored, snaplen) bytes of `data`, and the frame's full length.
base::Error WritePcapRecord(const WriteFn& w, base::Time stamp, std::span<const uint8_t> data, uint32_t fullLen);

class PcapWriter {
 public:
  static base::Result<PcapWriter> New(WriteFn w);
  base::Error Write(std::span<const uint8_t> frame);

 private:
  explicit PcapWriter(WriteFn w) : w_(std::move(w)) {}
  WriteFn w_;
};

}  // namespace norvak::vmnet
