/*
 * Turns fixed-layout ring buffer records into BindEvent and TraceEvent values and renders them as
 * text. Each decoder checks the length once and then reads at fixed offsets. Integers follow the
 * byte order the caller names, while address bytes are copied unchanged.
 */
#include "osmason/pkg/init/hostnetwork/dataplane/records.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"

namespace norvak::osmason::init::hostnetwork::dataplane {
namespace {

// Builds the value byte by byte, so raw needs no alignment and the host's own byte order plays no
// part: 90 1f 00 00 with little set gives 8080. The caller must make sure that off + 4 bytes
// exist.
uint32_t u32(std::span<const uint8_t> raw, size_t off, bool little) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t b = raw[off + i];
    v |= little ? b << (8 * i) : b << (8 * (3 - i));
  }
  return v;
}

}  // namespace

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string BindEvent::String() const {
  return base::Sprintf("{Type:%d Family:%d Protocol:%d V6Only:%t ListenAddr:%s Port:%d}", Type, Family, Protocol, V6Only,
                       IPText(ListenAddr), Port);
}

std::string TraceEvent::String() const {
  return base::Sprintf("{Proto:%d OrigDaddr:%s NatDaddr:%s Dport:%d Action:%d Step:%d}", Proto, IPText(OrigDaddr),
                       IPText(NatDaddr), Dport, Action, Step);
}

std::optional<BindEvent> decodeBindEvent(std::span<const uint8_t> raw, bool little) {
  if (raw.size() < kBindRecordSize) return std::nullopt;
  BindEvent e;
  bool ipv6 = raw[32] == 1;
  if (ipv6) {
    e.ListenAddr.assign(raw.begin(), raw.begin() + 16);
  } else {
    e.ListenAddr.assign(raw.begin() + 16, raw.begin() + 20);
  }
  // The field is four bytes wide in the record; its low 16 bits are kept.
  e.Port = static_cast<uint16_t>(u32(raw, 20, little));
  e.Family = u32(raw, 24, little);
  e.Protocol = u32(raw, 28, little);
  // A socket on a specific IPv6 address stays false here even when its flag byte is 1.
  e.V6Only = ipv6 && raw[33] == 1 && std::all_of(e.ListenAddr.begin(), e.ListenAddr.end(), [](uint8_t b) { return b == 0; });
  e.Type = u32(raw, 36, little);
  return e;
}

std::optional<TraceEvent> decodeTraceEvent(std::span<const uint8_t> raw, bool little) {
  if (raw.size() < kTraceRecordSize) return std::nullopt;
  TraceEvent t;
  t.Proto = u32(raw, 0, little);
  bool ipv6 = u32(raw, 48, little) != 0;
  // IPv4 and IPv6 addresses have slots of their own, so this flag picks the offsets for both
  // addresses.
  if (ipv6) {
    t.OrigDaddr.assign(raw.begin() + 8, raw.begin() + 24);
    t.NatDaddr.assign(raw.begin() + 28, raw.begin() + 44);
  } else {
    t.OrigDaddr.assign(raw.begin() + 4, raw.begin() + 8);
    t.NatDaddr.assign(raw.begin() + 24, raw.begin() + 28);
  }
  t.Dport = u32(raw, 44, little);
  t.Action = u32(raw, 52, little);
  t.Step = u32(raw, 56, little);
  return t;
}

}  // namespace norvak::osmason::init::hostnetwork::dataplane
