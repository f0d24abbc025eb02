#include "common/cmd/corehost/internal/usernet/packet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace norvak::corehost::usernet {

std::string MACString(const MAC& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

std::optional<MAC> ParseMAC(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  MAC m;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && text[i * 3 - 1] != ':' && text[i * 3 - 1] != '-') return std::nullopt;
    unsigned v = 0;
    for (int j = 0; j < 2; j++) {
      char c = text[i * 3 + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + unsigned(d);
    }
    m[i] = uint8_t(v);
  }
  return m;
}

std::optional<IP6> ParseIP6(std::string_view text) {
  std::string s(text);
  IP6 a;
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

std::string IP6String(const IP6& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += uint32_t(data[i] << 8);
  return sum;
}

uint16_t Checksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::optional<uint16_t> EtherType(std::span<const uint8_t> frame) {
  if (frame.size() < kEthHeader) return std::nullopt;
  return Get16(&frame[12]);
}

bool IsRouterSolicitation(std::span<const uint8_t> frame) {
  // Ethernet (14) + IPv6 (40) + the ICMPv6 type byte; no extension headers are followed.
  if (frame.size() < kEthHeader + 40 + 1 || Get16(&frame[12]) != kEtherIPv6) return false;
  if (frame[20] != 58) return false;
  size_t payload = Get16(&frame[18]);
  return payload >= 1 && frame[54] == 133;
}

std::vector<uint8_t> RouterAdvertisement(const MAC& src, const MAC& dst, uint16_t lifetime, bool managed,
                                         bool other, uint8_t preference, const IP6& srcIP,
                                         std::span<const uint8_t> options) {
  size_t optLen = (options.size() + 7) / 8 * 8;
  size_t payload = 16 + optLen;
  std::vector<uint8_t> f(kEthHeader + 40 + payload, 0);
  std::memcpy(&f[0], dst.data(), 6);
  std::memcpy(&f[6], src.data(), 6);
  Put16(&f[12], kEtherIPv6);
  f[14] = 0x60;
  Put16(&f[18], uint16_t(payload));
  f[20] = 58;
  f[21] = 255;
  std::memcpy(&f[22], srcIP.data(), 16);
  static const IP6 allNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::memcpy(&f[38], allNodes.data(), 16);
  uint8_t* m = &f[54];
  m[0] = 134;
  m[4] = 0;
  m[5] = uint8_t((managed ? 0x80 : 0) | (other ? 0x40 : 0) | ((preference & 3) << 3));
  Put16(&m[6], lifetime);
  if (!options.empty()) std::memcpy(&m[16], options.data(), options.size());
  // Pseudo-header: source, destination, upper-layer length, next header.
  uint32_t sum = SumWords({&f[22], 32});
  sum += uint32_t(payload);
  sum += 58;
  sum = SumWords({m, payload}, sum);
  Put16(&m[2], Checksum(sum));
  return f;
}

std::optional<std::string> ARPReplySender(std::span<const uint8_t> arp) {
  if (arp.size() < 28 || Get16(&arp[0]) != 1 || Get16(&arp[2]) != kEtherIPv4 || arp[4] != 6 || arp[5] != 4) {
    return std::nullopt;
  }
  if (Get16(&arp[6]) != 2) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", arp[14], arp[15], arp[16], arp[17]);
  return std::string(buf);
}

std::optional<std::string> NeighborAdvertTarget(std::span<const uint8_t> ip6) {
  if (ip6.size() < 40 + 24 || ip6[6] != 58 || ip6[40] != 136) return std::nullopt;
  IP6 t;
  std::memcpy(t.data(), &ip6[48], 16);
  return IP6String(t);
}

std::optional<ARPRequest> ParseARPRequest(std::span<const uint8_t> arp) {
  if (arp.size() < 28 || Get16(&arp[0]) != 1 || Get16(&arp[2]) != kEtherIPv4 || arp[4] != 6 || arp[5] != 4 ||
      Get16(&arp[6]) != 1) {
    return std::nullopt;
  }
  ARPRequest r;
  std::memcpy(r.senderMAC.data(), &arp[8], 6);
  std::memcpy(r.senderIP.data(), &arp[14], 4);
  std::memcpy(r.targetIP.data(), &arp[24], 4);
  return r;
}

std::vector<uint8_t> ARPReply(const MAC& ourMAC, const std::array<uint8_t, 4>& ourIP, const ARPRequest& req) {
  std::vector<uint8_t> f(kEthHeader + 28, 0);
  std::memcpy(&f[0], req.senderMAC.data(), 6);
  std::memcpy(&f[6], ourMAC.data(), 6);
  Put16(&f[12], kEtherARP);
  uint8_t* a = &f[14];
  Put16(&a[0], 1);
  Put16(&a[2], kEtherIPv4);
  a[4] = 6;
  a[5] = 4;
  Put16(&a[6], 2);
  std::memcpy(&a[8], ourMAC.data(), 6);
  std::memcpy(&a[14], ourIP.data(), 4);
  std::memcpy(&a[18], req.senderMAC.data(), 6);
  std::memcpy(&a[24], req.senderIP.data(), 4);
  return f;
}

}  // namespace norvak::corehost::usernet
