/*
 * Answers DHCP requests on UDP port 67 for a link that has a single address to give. ServeDHCP
 * parses each datagram, lets DHCPReply build the answer from the configuration and the pool, and
 * sends it in wire form. A packet that does not parse, or a request that cannot be answered, gets
 * no reply. ParseDHCP and MarshalDHCP use the same fixed offsets and have to be changed together.
 */
#include "common/cmd/corehost/internal/usernet/dhcp.h"

#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/usernet/packet.h"
#include "common/cmd/corehost/internal/usernet/stack.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::usernet {

namespace {
const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("usernet"));
  return *l;
}
// These bytes stand at offset 236, between the fixed fields and the options.
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
const char* TypeName(uint8_t t) {
  static const char* names[] = {"Unknown", "DISCOVER", "OFFER", "REQUEST", "DECLINE", "ACK", "NAK", "RELEASE", "INFORM"};
  return t < 9 ? names[t] : "Unknown";
}
}  // namespace

// The first owner to ask gets the address for the life of the pool. The same owner gets it again
// on each request, as DISCOVER and REQUEST both come through here; another owner gets an error.
base::Result<netutil::IPv4> IPPool::GetOrAssign(const std::string& owner) {
  std::lock_guard l(m_);
  if (mac_.empty()) mac_ = owner;
  if (mac_ != owner) return base::Errorf("IP is already assigned to %s, can't assign another to %s", mac_, owner);
  return ip_;
}

std::optional<std::vector<uint8_t>> DHCPMessage::Option(uint8_t code) const {
  for (const auto& [c, v] : options) {
    if (c == code) return v;
  }
  return std::nullopt;
}

// Replaces the value where it stands, so the order of options is that of their first setting.
void DHCPMessage::SetOption(uint8_t code, std::vector<uint8_t> value) {
  for (auto& [c, v] : options) {
    if (c == code) {
      v = std::move(value);
      return;
    }
  }
  options.emplace_back(code, std::move(value));
}

std::string DHCPMessage::HardwareAddr() const {
  MAC m;
  // Takes the first six of the 16 bytes, the length of an Ethernet address, whatever hlen says.
  std::memcpy(m.data(), chaddr.data(), 6);
  return MACString(m);
}

uint8_t DHCPMessage::Type() const {
  auto t = Option(53);
  // 0 stands for a missing or malformed type, which DHCPReply does not answer.
  return t && t->size() == 1 ? (*t)[0] : 0;
}

std::optional<DHCPMessage> ParseDHCP(std::span<const uint8_t> d) {
  // 240 is the 236 bytes of fixed fields plus the cookie; the size is tested first so that the
  // comparison stays inside the data.
  if (d.size() < 240 || std::memcmp(&d[236], kCookie, 4) != 0) return std::nullopt;
  DHCPMessage m;
  m.op = d[0];
  m.htype = d[1];
  m.hlen = d[2];
  m.hops = d[3];
  m.xid = Get32(&d[4]);
  m.secs = Get16(&d[8]);
  m.flags = Get16(&d[10]);
  std::memcpy(m.ciaddr.data(), &d[12], 4);
  std::memcpy(m.yiaddr.data(), &d[16], 4);
  std::memcpy(m.siaddr.data(), &d[20], 4);
  std::memcpy(m.giaddr.data(), &d[24], 4);
  std::memcpy(m.chaddr.data(), &d[28], 16);
  size_t i = 240;
  while (i < d.size()) {
    uint8_t code = d[i++];
    // Code 0 is padding and has no length byte; 255 ends the list, and what follows it is ignored.
    if (code == 0) continue;
    if (code == 255) return m;
    if (i >= d.size()) return std::nullopt;
    size_t len = d[i++];
    // An option that claims more bytes than remain rejects the whole message.
    if (i + len > d.size()) return std::nullopt;
    m.options.emplace_back(code, std::vector<uint8_t>(d.begin() + long(i), d.begin() + long(i + len)));
    i += len;
  }
  // The data may also end right after an option, without the end marker.
  return m;
}

std::vector<uint8_t> MarshalDHCP(const DHCPMessage& m) {
  std::vector<uint8_t> d(240, 0);
  d[0] = m.op;
  d[1] = m.htype;
  d[2] = m.hlen;
  d[3] = m.hops;
  d[4] = uint8_t(m.xid >> 24);
  d[5] = uint8_t(m.xid >> 16);
  d[6] = uint8_t(m.xid >> 8);
  d[7] = uint8_t(m.xid);
  Put16(&d[8], m.secs);
  Put16(&d[10], m.flags);
  std::memcpy(&d[12], m.ciaddr.data(), 4);
  std::memcpy(&d[16], m.yiaddr.data(), 4);
  std::memcpy(&d[20], m.siaddr.data(), 4);
  std::memcpy(&d[24], m.giaddr.data(), 4);
  std::memcpy(&d[28], m.chaddr.data(), 16);
  std::memcpy(&d[236], kCookie, 4);
  for (const auto& [c, v] : m.options) {
    // Options longer than one length byte can hold are split, as RFC 3396 allows.
    size_t off = 0;
    // The body runs at least once, so an empty option still gets its code and a zero length. A
    // value of 300 bytes becomes parts of 255 and 45.
    do {
      size_t n = std::min<size_t>(v.size() - off, 255);
      d.push_back(c);
      d.push_back(uint8_t(n));
      d.insert(d.end(), v.begin() + long(off), v.begin() + long(off + n));
      off += n;
    } while (off < v.size());
  }
  d.push_back(255);
  while (d.size() < 300) d.push_back(0);  // the BOOTP minimum some clients insist on
  return d;
}

// Builds an OFFER for a DISCOVER and an ACK for a REQUEST; other types get no answer. The address
// is assigned before the type is looked at, so any parsed message can claim it for its sender.
std::optional<DHCPMessage> DHCPReply(const DHCPConfig& cfg, IPPool& pool, const DHCPMessage& req) {
  DHCPMessage r;
  r.op = 2;
  r.htype = req.htype;
  r.hlen = req.hlen;
  // The client matches the answer to its request by this id, so it is copied back unchanged.
  r.xid = req.xid;
  r.flags = req.flags;
  r.giaddr = req.giaddr;
  r.chaddr = req.chaddr;
  // The client identifier and the relay agent's information are echoed only when the request had
  // them.
  if (auto o = req.Option(61)) r.SetOption(61, *o);
  if (auto o = req.Option(82)) r.SetOption(82, *o);
  auto ip = pool.GetOrAssign(req.HardwareAddr());
  if (!ip.ok()) {
    log().Errorf("dhcp: cannot assign ip: %v", ip.error());
    return std::nullopt;
  }
  auto net = netutil::ParseCIDR(cfg.subnet);
  if (!net.ok()) {
    log().Errorf("dhcp: invalid subnet %v", net.error());
    return std::nullopt;
  }
  auto gw = netutil::ParseIPv4(cfg.gatewayIP);
  if (!gw.ok()) {
    log().Errorf("dhcp: invalid subnet %v", gw.error());
    return std::nullopt;
  }
  r.yiaddr = *ip;
  std::vector<uint8_t> gwb(gw->begin(), gw->end());
  // A /24 gives 0xffffff00. Prefix 0 is handled apart, because shifting a 32-bit value by 32 is
  // undefined.
  uint32_t mask = net->prefix == 0 ? 0 : ~uint32_t{0} << (32 - net->prefix);
  uint8_t type = req.Type();
  // Reserves the message type's place ahead of the options below; the real value is filled in once
  // the type is known.
  r.SetOption(53, {0});
  r.SetOption(54, gwb);
  // The lease time in seconds, high byte first: 0x0e10 is 3600, one hour.
  r.SetOption(51, {0, 0, 0x0e, 0x10});
  r.SetOption(1, {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)});
  // The gateway is also the router, the DNS server (option 6) and the server identifier (option
  // 54).
  r.SetOption(3, gwb);
  r.SetOption(6, gwb);
  // High byte first: an MTU of 1500 is sent as 5, 220.
  r.SetOption(26, {uint8_t(cfg.mtu >> 8), uint8_t(cfg.mtu)});
  if (type == 1) {
    r.SetOption(53, {2});
  } else if (type == 3) {
    r.SetOption(53, {5});
  } else {
    log().Errorf("dhcp: unhandled message type: %v", TypeName(type));
    return std::nullopt;
  }
  return r;
}

base::Error ServeDHCP(Stack& stack, DHCPConfig cfg, std::shared_ptr<IPPool> pool) {
  // The handler outlives this call, so it holds its own copy of the configuration and a share of
  // the pool.
  return stack.ServeUDP(67, [cfg, pool](std::span<const uint8_t> data, const netutil::IPv4& from, uint16_t port,
                                        const Stack::UDPSend& send) {
    auto req = ParseDHCP(data);
    if (!req) return;
    auto reply = DHCPReply(cfg, *pool, *req);
    if (!reply) return;
    netutil::IPv4 to = from;
    if (to == netutil::IPv4{0, 0, 0, 0}) to = {255, 255, 255, 255};
    if (!send(to, port, MarshalDHCP(*reply))) log().Warnf("dhcp: dropping reply to client: %v", "send failed");
  });
}

}  // namespace norvak::corehost::usernet
