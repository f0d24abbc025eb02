/*
 * Builds, sends and reads DHCP messages by hand, from the option bytes up to the IPv4 and UDP
 * headers. ExchangeDHCP drives it: each message it sends goes through MarshalDHCP and Datagram to
 * a packet socket, and each packet it receives is filtered down to a reply that ParseDHCP accepts
 * and that carries its own transaction id. The result is the conversation in order (discover,
 * offer, request, ACK), and callers rely on those positions. LeaseFromConversation then reads the
 * address, prefix, routers and lifetime out of the last message.
 */
#include "osmason/pkg/init/network/dhcp4.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/format.h"

namespace norvak::osmason::init::network {
namespace {

constexpr size_t kFixed = 236;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint16_t kClientPort = 68, kServerPort = 67;

std::string Dotted(const uint8_t* a) { return base::Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

// Sums big-endian 16-bit words, folds the carries back in and inverts. An odd last byte counts as
// the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402, so 0xfbfd. `sum` lets a caller
// start from words that are not in the buffer, as Datagram does for the pseudo-header.
uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The DHCP payload inside IPv4 and UDP headers, from 0.0.0.0:68 to 255.255.255.255:67.
std::string Datagram(const std::string& payload) {
  std::string pkt(20 + 8 + payload.size(), '\0');
  auto* b = reinterpret_cast<uint8_t*>(pkt.data());
  // Version 4 and a header of five 32-bit words, so 20 bytes without IP options. Fields not set
  // here stay zero from the string's construction.
  b[0] = 0x45;
  uint16_t total = static_cast<uint16_t>(pkt.size());
  b[2] = total >> 8, b[3] = total & 0xff;
  b[8] = 64;
  b[9] = IPPROTO_UDP;
  std::memset(b + 16, 0xff, 4);
  // The checksum field must still be zero while the header is summed, so it is filled in
  // afterwards; the same holds for the UDP checksum below.
  uint16_t ipsum = Checksum(b, 20);
  b[10] = ipsum >> 8, b[11] = ipsum & 0xff;
  uint8_t* u = b + 20;
  uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
  u[0] = kClientPort >> 8, u[1] = kClientPort & 0xff, u[2] = kServerPort >> 8, u[3] = kServerPort & 0xff;
  u[4] = ulen >> 8, u[5] = ulen & 0xff;
  std::memcpy(u + 8, payload.data(), payload.size());
  // The pseudo-header: addresses, protocol, UDP length.
  uint32_t pseudo = 0xffff + 0xffff + IPPROTO_UDP + ulen;
  uint16_t usum = Checksum(u, ulen, pseudo);
  // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
  // its equivalent, 0xffff.
  if (usum == 0) usum = 0xffff;
  u[6] = usum >> 8, u[7] = usum & 0xff;
  return pkt;
}

// Owns a descriptor and closes it on every return path; a negative one is left alone, so a failed
// socket() can be held too. It must not be copied, since each copy would close the same
// descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for the socket to be readable; false at the time-out or the context's end.
bool Readable(const base::Context& ctx, int fd, base::Time until) {
  while (true) {
    // Worked out again on each pass, so an interrupted poll does not extend the deadline. Less
    // than a millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Now()).count();
    if (left <= 0 || ctx.IsDone()) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || p[1].revents) return false;
    if (p[0].revents & POLLIN) return true;
  }
}

}  // namespace

// Gives 0, which matches no message type, when the option is absent or not exactly one byte. A
// type option sent twice is joined to two bytes by ParseDHCP and so also reads as 0.
uint8_t DHCPMessage::Type() const {
  auto it = options.find(kOptMessageType);
  return it == options.end() || it->second.size() != 1 ? 0 : static_cast<uint8_t>(it->second[0]);
}

std::string DHCPMessage::Summary() const {
  static const char* names[] = {"", "DHCPDISCOVER", "DHCPOFFER", "DHCPREQUEST", "DHCPDECLINE", "DHCPACK", "DHCPNAK",
                                "DHCPRELEASE", "DHCPINFORM"};
  uint8_t t = Type();
  std::string out = base::Sprintf("%s xid=0x%08x yiaddr=%s", t < 9 ? names[t] : "DHCP?", xid, Dotted(yiaddr.data()));
  for (uint8_t code : {kOptSubnetMask, kOptRouter, kOptServerID}) {
    auto it = options.find(code);
    // Shorter values cannot hold an address and are left out; of a longer router list just the
    // first address is shown.
    if (it != options.end() && it->second.size() >= 4) {
      out += base::Sprintf(" opt%d=%s", code, Dotted(reinterpret_cast<const uint8_t*>(it->second.data())));
    }
  }
  return out;
}

// Writes the 236 fixed bytes, the cookie, the options and the end mark. Fields that DHCPMessage
// does not hold go out as zeros, so a parsed message written again keeps its options but not those
// bytes.
std::string MarshalDHCP(const DHCPMessage& m) {
  std::string out(kFixed, '\0');
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  b[0] = m.op, b[1] = 1, b[2] = 6;
  b[4] = m.xid >> 24, b[5] = m.xid >> 16 & 0xff, b[6] = m.xid >> 8 & 0xff, b[7] = m.xid & 0xff;
  b[10] = m.flags >> 8, b[11] = m.flags & 0xff;
  std::memcpy(b + 12, m.ciaddr.data(), 4);
  std::memcpy(b + 16, m.yiaddr.data(), 4);
  std::memcpy(b + 20, m.siaddr.data(), 4);
  std::memcpy(b + 24, m.giaddr.data(), 4);
  std::memcpy(b + 28, m.chaddr.data(), 6);
  out.append(reinterpret_cast<const char*>(kCookie), 4);
  // A value longer than one length byte holds goes out in pieces, which the reader joins
  // again (RFC 3396); an empty one still goes out, as code and zero length.
  auto put = [&](uint8_t code, std::string_view v) {
    // Testing at the end gives an empty value its one pass. 600 bytes go out as 255, 255 and 90;
    // 510 go out as two pieces with no empty third. Codes 0 and 255 cannot be used as keys, since
    // the reader takes them as padding and end.
    do {
      const size_t n = std::min<size_t>(v.size(), 255);
      out.push_back(static_cast<char>(code));
      out.push_back(static_cast<char>(n));
      out += v.substr(0, n);
      v.remove_prefix(n);
    } while (!v.empty());
  };
  // The message type first, as servers expect.
  if (auto it = m.options.find(kOptMessageType); it != m.options.end()) put(it->first, it->second);
  for (const auto& [code, v] : m.options) {
    // Writing the type a second time would make the reader join both copies into a two-byte value.
    if (code != kOptMessageType) put(code, v);
  }
  out.push_back(static_cast<char>(255));
  return out;
}

base::Result<DHCPMessage> ParseDHCP(const uint8_t* b, size_t n) {
  // Every fixed offset read below lies within these 240 bytes, so this check has to come first.
  if (n < kFixed + 4) return base::Errorf("DHCP message too short: %d bytes", n);
  if (std::memcmp(b + kFixed, kCookie, 4) != 0) return base::Error::New("DHCP message without magic cookie");
  if (b[1] != 1 || b[2] != 6) return base::Errorf("DHCP hardware type %d length %d not Ethernet", b[1], b[2]);
  DHCPMessage m;
  m.op = b[0];
  m.xid = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  m.flags = static_cast<uint16_t>(b[10] << 8 | b[11]);
  std::memcpy(m.ciaddr.data(), b + 12, 4);
  std::memcpy(m.yiaddr.data(), b + 16, 4);
  std::memcpy(m.siaddr.data(), b + 20, 4);
  std::memcpy(m.giaddr.data(), b + 24, 4);
  std::memcpy(m.chaddr.data(), b + 28, 6);
  size_t at = kFixed + 4;
  while (at < n) {
    uint8_t code = b[at++];
    if (code == 0) continue;
    if (code == 255) break;
    // The first test keeps b[at] inside the buffer when the code is the last byte. With n = 244, a
    // code at 240 and length 5 at 241, 241 + 1 + 5 = 247 is past the end and the whole message is
    // refused. A missing end mark is accepted.
    if (at >= n || at + 1 + b[at] > n) return base::Errorf("DHCP option %d runs past the message", code);
    uint8_t len = b[at++];
    // Repeated options are one value, concatenated (RFC 3396).
    m.options[code].append(reinterpret_cast<const char*>(b + at), len);
    at += len;
  }
  return m;
}

base::Result<Lease> LeaseFromConversation(const std::vector<DHCPMessage>& conv) {
  if (conv.empty() || conv.back().Type() != kDHCPAck) return base::Error::New("conversation ends without an ACK");
  const DHCPMessage& ack = conv.back();
  Lease l;
  l.ip = ack.yiaddr;
  if (l.ip == std::array<uint8_t, 4>{}) return base::Error::New("DHCP ACK without an address");
  // Without a four-byte mask the address stands alone, as a /32.
  l.prefix = 32;
  if (auto it = ack.options.find(kOptSubnetMask); it != ack.options.end() && it->second.size() == 4) {
    uint32_t mask = 0;
    for (char c : it->second) mask = mask << 8 | static_cast<uint8_t>(c);
    l.prefix = __builtin_popcount(mask);
    if (mask != (l.prefix == 0 ? 0 : ~uint32_t(0) << (32 - l.prefix))) {
      return base::Errorf("DHCP subnet mask %s is not a prefix", Dotted(reinterpret_cast<const uint8_t*>(it->second.data())));
    }
  }
  if (auto it = ack.options.find(kOptRouter); it != ack.options.end()) {
    // Takes whole addresses in the server's order; one to three left-over bytes are dropped.
    for (size_t i = 0; i + 4 <= it->second.size(); i += 4) {
      std::array<uint8_t, 4> r;
      std::memcpy(r.data(), it->second.data() + i, 4);
      l.routers.push_back(r);
    }
  }
  if (auto it = ack.options.find(kOptLeaseTime); it != ack.options.end() && it->second.size() == 4) {
    uint32_t secs = 0;
    for (char c : it->second) secs = secs << 8 | static_cast<uint8_t>(c);
    l.valid = std::chrono::seconds(secs);
  }
  return l;
}

base::Result<std::vector<DHCPMessage>> ExchangeDHCP(const base::Context& ctx, const std::string& link,
                                                    base::Duration timeout) {
  unsigned idx = ::if_nametoindex(link.c_str());
  if (idx == 0) return base::Errorf("link %s not found", link);
  // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so the buffers here begin at
  // the IP header.
  Fd s{::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))};
  if (s.fd < 0) return base::Wrap(base::Errno(errno), "opening packet socket");
  sockaddr_ll bind{};
  bind.sll_family = AF_PACKET;
  bind.sll_protocol = htons(ETH_P_IP);
  bind.sll_ifindex = static_cast<int>(idx);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&bind), sizeof bind) != 0) {
    return base::Wrap(base::Errno(errno), "binding packet socket");
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, link.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0) return base::Wrap(base::Errno(errno), "reading hardware address");
  DHCPMessage req;
  std::memcpy(req.chaddr.data(), ifr.ifr_hwaddr.sa_data, 6);
  if (::getrandom(&req.xid, sizeof req.xid, 0) != sizeof req.xid) return base::Error::New("no random transaction id");
  req.flags = 0x8000;  // answers broadcast: the link has no address yet
  req.options[kOptParams] = std::string{char(kOptSubnetMask), char(kOptRouter), char(kOptDNS), char(kOptMTU),
                                        char(kOptLeaseTime)};

  auto send = [&](const DHCPMessage& m) -> base::Error {
    std::string pkt = Datagram(MarshalDHCP(m));
    // Copies the interface and protocol from the bound address and adds the Ethernet broadcast
    // address as destination.
    sockaddr_ll to = bind;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    if (::sendto(s.fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return base::Wrap(base::Errno(errno), "sending DHCP message");
    }
    return {};
  };
  // The server's answer of the wanted type to our transaction.
  auto receive = [&](std::initializer_list<uint8_t> types) -> base::Result<DHCPMessage> {
    // Each wait gets its own deadline, so unrelated packets do not prolong it, and a full exchange
    // can wait for up to twice `timeout`.
    auto until = base::Now() + timeout;
    std::vector<uint8_t> buf(65536);
    while (Readable(ctx, s.fd, until)) {
      ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
      // Too short for a 20-byte IP header and 8 bytes of UDP; this also catches -1 from a failed
      // recv.
      if (n < 28) continue;
      size_t ihl = size_t(buf[0] & 0x0f) * 4;
      if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || ihl < 20 || size_t(n) < ihl + 8) continue;
      const uint8_t* u = buf.data() + ihl;
      if ((u[2] << 8 | u[3]) != kClientPort) continue;
      auto m = ParseDHCP(u + 8, size_t(n) - ihl - 8);
      // The packet socket sees other IPv4 traffic on the link as well, so whatever is not a reply
      // to this transaction and hardware address is skipped and the wait goes on.
      if (!m.ok() || m->op != 2 || m->xid != req.xid || m->chaddr != req.chaddr) continue;
      for (uint8_t t : types) {
        if (m->Type() == t) return m;
      }
    }
    if (ctx.IsDone()) return ctx.Err();
    return base::Error::New("timed out waiting for the DHCP server");
  };

  std::vector<DHCPMessage> conv;
  DHCPMessage discover = req;
  discover.options[kOptMessageType] = std::string(1, char(kDHCPDiscover));
  if (auto err = send(discover)) return err;
  conv.push_back(discover);
  auto offer = receive({kDHCPOffer});
  if (!offer.ok()) return base::Wrap(offer.error(), "waiting for an offer");
  conv.push_back(*offer);
  DHCPMessage request = req;
  request.options[kOptMessageType] = std::string(1, char(kDHCPRequest));
  request.options[kOptRequestedIP] = std::string(offer->yiaddr.begin(), offer->yiaddr.end());
  // Names the server whose offer is taken, so that other servers can tell theirs was declined.
  if (auto it = offer->options.find(kOptServerID); it != offer->options.end()) request.options[kOptServerID] = it->second;
  if (auto err = send(request)) return err;
  conv.push_back(request);
  auto ack = receive({kDHCPAck, kDHCPNak});
  if (!ack.ok()) return base::Wrap(ack.error(), "waiting for an acknowledgement");
  conv.push_back(*ack);
  if (ack->Type() == kDHCPNak) return base::Error::New("the DHCP server refused the request");
  return conv;
}

}  // namespace norvak::osmason::init::network
