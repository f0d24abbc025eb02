/*
 * Writes pcap output field by field through a caller's function: a 24-byte file header, then for
 * each frame a 16-byte record header and the stored bytes. Shifts split the numbers, so the output
 * is little-endian on any host. The first failing write ends the call and its error is returned.
 */
#include "common/pkg/tunnelry/vmnet/pcap.h"

#include <algorithm>
#include <chrono>

namespace norvak::vmnet {

namespace {
base::Error Put32(const WriteFn& w, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return w(b);
}
base::Error Put16(const WriteFn& w, uint16_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return w(b);
}
}  // namespace

base::Error WritePcapHeader(const WriteFn& w) {
  if (auto e = Put32(w, 0xa1b2c3d4)) return e;
  if (auto e = Put16(w, 2)) return e;
  if (auto e = Put16(w, 4)) return e;
  if (auto e = Put32(w, 0)) return e;
  if (auto e = Put32(w, 0)) return e;
  if (auto e = Put32(w, kSnapLen)) return e;
  return Put32(w, 1);
}

base::Error WritePcapRecord(const WriteFn& w, base::Time stamp, std::span<const uint8_t> data, uint32_t fullLen) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
  uint32_t caplen = uint32_t(std::min<size_t>(data.size(), kSnapLen));
  if (auto e = Put32(w, uint32_t(ns / 1000000000))) return e;
  // The rest of the second, cut to microseconds: 1234567890 ns gives 1 and 234567.
  if (auto e = Put32(w, uint32_t(ns % 1000000000 / 1000))) return e;
  if (auto e = Put32(w, caplen)) return e;
  if (auto e = Put32(w, fullLen)) return e;
  return w(data.first(caplen));
}

base::Result<PcapWriter> PcapWriter::New(WriteFn w) {
  // No writer exists until the header is out, so its records cannot come first.
  if (auto e = WritePcapHeader(w)) return e;
  return PcapWriter(std::move(w));
}

base::Error PcapWriter::Write(std::span<const uint8_t> frame) {
  return WritePcapRecord(w_, base::Now(), frame, uint32_t(frame.size()));
}

}  // namespace norvak::vmnet
