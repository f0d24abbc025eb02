/*
 * Records frames into a fixed circle of slots and writes them out as pcap. Write and Export take
 * the same mutex, so an export sees no half-written slot. MarkAsStale stops recording but keeps
 * the frames for export until Init clears them.
 */
#include "common/cmd/corehost/internal/usernet/capture.h"

#include <algorithm>
#include <cstring>

#include "common/pkg/tunnelry/vmnet/pcap.h"

namespace norvak::corehost::usernet {

// At least one slot, so the modulo in Write does not divide by zero.
PacketRing::PacketRing(int size, int snaplen) : slots_(size_t(std::max(size, 1))), snaplen_(snaplen == 0 ? 100 : snaplen) {
  Init();
}

void PacketRing::Init() {
  std::lock_guard l(m_);
  if (ready_) return;
  for (auto& s : slots_) {
    s.data.assign(size_t(snaplen_), 0);
    s.len = 0;
    s.actualLen = 0;
  }
  // Writing goes on from the current slot, so Export must start there too.
  first_ = pos_;
  ready_ = true;
}

void PacketRing::MarkAsStale() {
  std::lock_guard l(m_);
  ready_ = false;
}

bool PacketRing::IsReady() {
  std::lock_guard l(m_);
  return ready_;
}

void PacketRing::Write(std::span<const uint8_t> frame) {
  std::lock_guard l(m_);
  if (!ready_) return;
  auto& s = slots_[pos_];
  s.stamp = base::Now();
  // A 1500-byte frame with a limit of 100 stores len 100 and actualLen 1500.
  size_t n = std::min(frame.size(), size_t(snaplen_));
  std::memcpy(s.data.data(), frame.data(), n);
  s.len = int(n);
  s.actualLen = int(frame.size());
  pos_ = (pos_ + 1) % slots_.size();
}

base::Error PacketRing::Export(std::string& out) {
  std::lock_guard l(m_);
  vmnet::WriteFn w = [&out](std::span<const uint8_t> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Error{};
  };
  if (auto err = vmnet::WritePcapHeader(w)) return err;
  base::Error last;
  for (size_t i = 0; i < slots_.size(); i++) {
    const auto& s = slots_[(first_ + i) % slots_.size()];
    // Slots not written since Init have no bytes.
    if (s.len == 0) continue;
    if (auto err = vmnet::WritePcapRecord(w, s.stamp, std::span(s.data).first(size_t(s.len)), uint32_t(s.actualLen))) {
      // Later records are still tried after a failure.
      last = err;
    }
  }
  return last;
}

}  // namespace norvak::corehost::usernet
