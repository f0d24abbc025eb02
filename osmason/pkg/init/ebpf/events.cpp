/*
 * Decodes the kernel programs' fixed-size records from raw bytes. Both decoders check the length
 * first and then read at fixed offsets, so the reads stay inside the data.
 */
#include "osmason/pkg/init/ebpf/events.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace norvak::osmason::init::ebpf {
namespace {

constexpr size_t kOOMEventSize = 24;
constexpr size_t kConnectEventSize = 8;

// Empty is tested first, as it would also count as short.
base::Error sizeError(std::span<const uint8_t> data, size_t want) {
  if (data.empty()) return base::ErrEOF;
  if (data.size() < want) return base::ErrUnexpectedEOF;
  return {};
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 39 30 00 00 gives
// 0x3039, 12345.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::string OOMEvent::Name() const {
  auto end = std::find(Comm.begin(), Comm.end(), '\0');
  return std::string(Comm.begin(), end);
}

base::Result<OOMEvent> DecodeOOMEvent(std::span<const uint8_t> data) {
  if (auto err = sizeError(data, kOOMEventSize)) return err;
  OOMEvent e;
  e.Pid = static_cast<int32_t>(le32(data.data()));
  e.TotalVM = static_cast<int32_t>(le32(data.data() + 4));
  std::memcpy(e.Comm.data(), data.data() + 8, e.Comm.size());
  return e;
}

base::Result<ConnectEvent> DecodeConnectEvent(std::span<const uint8_t> data) {
  if (auto err = sizeError(data, kConnectEventSize)) return err;
  return ConnectEvent{le32(data.data()), data[4] != 0};
}

}  // namespace norvak::osmason::init::ebpf
