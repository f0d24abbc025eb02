/*
 * Bridges echo traffic between Ethernet frames from the VM and the host's raw ICMP sockets.
 * Outbound, DeliverNetworkPacket picks the frames to take over, and HandleFromVM records a flow
 * and sends the bare ICMP message. Inbound, Receive strips any IP header and Reply looks the flow
 * up, so that FrameToVM can build a frame for the switch. The flow table is shared by the sending,
 * receiving and collecting paths under flowsM_, while runM_ guards the loop registrations and the
 * failure report. Sockets are opened in New, watched from Start on, and closed after Stop.
 */
#include "common/cmd/corehost/internal/usernet/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::usernet {

namespace {
const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("usernet"));
  return *l;
}
constexpr auto kFlowExpiry = std::chrono::seconds(60);

std::string FlowKey(const IPAddr& ip, uint16_t id) { return ip.String() + "/" + std::to_string(id); }

bool IsEcho(bool v6, uint8_t type) { return v6 ? (type == 128 || type == 129) : (type == 8 || type == 0); }
}  // namespace

base::Result<std::unique_ptr<ICMPRelay>> ICMPRelay::New(const netutil::IPv4Net& vmCIDR, NetworkSwitch* sw,
                                                       VirtualDevice* underlying) {
  std::unique_ptr<ICMPRelay> r(new ICMPRelay());
  r->vmCIDR_ = vmCIDR;
  r->sw_ = sw;
  r->underlying_ = underlying;
  r->pc4_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (r->pc4_ < 0) return base::Errorf("listening on ICMP socket: %s", std::strerror(errno));
  r->pc6_ = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  // Only a warning: pc6_ stays negative, Start then sets no v6 watch and HandleFromVM drops v6
  // requests.
  if (r->pc6_ < 0) log().Warnf("listening on ICMPv6 socket: %s", std::strerror(errno));
  return r;
}

ICMPRelay::~ICMPRelay() {
  // The watches must be gone before their descriptors are closed, or a callback could still read
  // from a closed descriptor.
  Stop();
  Close().IgnoreError();
}

base::Error ICMPRelay::Close() {
  std::vector<base::Error> errs;
  if (pc4_ >= 0 && close(pc4_) != 0) errs.push_back(base::Errorf("closing ICMPv4 socket: %s", std::strerror(errno)));
  if (pc6_ >= 0 && close(pc6_) != 0) errs.push_back(base::Errorf("closing ICMPv6 socket: %s", std::strerror(errno)));
  // Marks both as closed, so that another Close, such as the destructor's, does nothing.
  pc4_ = pc6_ = -1;
  if (errs.empty()) return {};
  return errs.size() == 1 ? errs[0] : base::WrapErrors(errs[0].Message() + "\n" + errs[1].Message(), errs);
}

void ICMPRelay::DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) {
  auto ip = frame.subspan(kEthHeader);
  bool handled = false;
  bool v6 = false;
  // Protocol 1 is ICMP. All its types are taken over when the destination lies outside vmCIDR_;
  // HandleFromVM drops those that are not echo.
  if (proto == kEtherIPv4 && ip.size() >= 20 && ip[9] == 1 && (ip[0] >> 4) == 4) {
    netutil::IPv4 dst = {ip[16], ip[17], ip[18], ip[19]};
    handled = !vmCIDR_.Contains(dst);
  } else if (proto == kEtherIPv6 && ip.size() >= 41 && ip[6] == 58 && (ip[0] >> 4) == 6) {
    IP6 dst;
    std::memcpy(dst.data(), &ip[24], 16);
    // Here only echo requests (128) are taken over, so neighbour discovery and other ICMPv6 still
    // reach the stack. The 41-byte minimum above makes ip[40], the first byte after the fixed
    // header, readable.
    handled = IP6String(dst) != netutil::IPv6Gateway && ip[40] == 128;
    v6 = true;
  }
  if (!handled) {
    underlying_->DeliverNetworkPacket(proto, frame);
    return;
  }
  if (auto err = HandleFromVM(v6, ip)) log().Infof("error handling packet from VM: %s", err);
}

base::Error ICMPRelay::HandleFromVM(bool v6, std::span<const uint8_t> ip) {
  // The IPv4 header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20
  // bytes.
  size_t hl = v6 ? 40 : size_t(ip[0] & 0xf) * 4;
  // The length comes from the IP header, not the frame, which cuts off Ethernet padding: a 28-byte
  // packet in a 46-byte payload yields 28.
  size_t total = v6 ? 40 + Get16(&ip[4]) : Get16(&ip[2]);
  // Requiring 8 bytes beyond the header keeps the type, code, checksum, ID and sequence reads
  // below within msg.
  if (hl < 20 || total > ip.size() || total < hl + 8) {
    log().Infof(v6 ? "dropping invalid ethernet/IPv6/ICMPv6 frame: %s\n%s" : "dropping invalid ethernet/IPv4/ICMPv4 frame: %s\n%s",
                "message too short", "");
    return {};
  }
  IPAddr src, dst;
  src.v6 = dst.v6 = v6;
  std::memcpy(src.b.data(), v6 ? &ip[8] : &ip[12], v6 ? 16 : 4);
  std::memcpy(dst.b.data(), v6 ? &ip[24] : &ip[16], v6 ? 16 : 4);
  std::vector<uint8_t> msg(ip.begin() + long(hl), ip.begin() + long(total));
  uint8_t type = msg[0], code = msg[1];
  uint16_t id = Get16(&msg[4]), seq = Get16(&msg[6]);
  std::string desc = "unparsed";
  bool echo = IsEcho(v6, type);
  if (echo) {
    desc = base::Sprintf("ID %d seq %d len %d", id, seq, msg.size() - 4);
    if (code != 0) {
      desc += " invalid code: busybox ping?";
      msg[1] = 0;
    }
  }
  log().Infof("ICMP %s -> %s: type %d code %d checksum %04x %s", src.String(), dst.String(), type, msg[1], Get16(&msg[2]),
              desc);
  if (!echo) {
    log().Infof("dropping ICMP %s -> %s type %d", src.String(), dst.String(), type);
    return {};
  }
  {
    std::lock_guard l(flowsM_);
    // Stored before the send, since the reply may be handled on another thread before sendto
    // returns. A repeated request refreshes lastUsed.
    flows_[FlowKey(dst, id)] = ICMPFlow{src, dst, id, std::chrono::steady_clock::now()};
  }
  // ICMPv4 carries its own checksum; the host's ICMPv6 socket fills in the v6 one.
  msg[2] = msg[3] = 0;
  if (!v6) Put16(&msg[2], Checksum(SumWords(msg)));
  socklen_t len;
  sockaddr_storage ss{};
  if (v6) {
    if (pc6_ < 0) return {};
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, dst.b.data(), 16);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, dst.b.data(), 4);
    len = sizeof *s4;
  }
  if (sendto(v6 ? pc6_ : pc4_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return base::Errorf(v6 ? "sending ICMPv6 to %s %s: %s" : "sending ICMPv4 to %s %s: %s", "*net.IPAddr", dst.String(),
                        std::strerror(errno));
  }
  return {};
}

void ICMPRelay::Receive(bool v6) {
  const int fd = v6 ? pc6_ : pc4_;
  std::vector<uint8_t>& buf = v6 ? rx6_ : rx4_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    // Nothing to read or an interrupted call is no failure; the watch stays and a later event
    // tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return Failed(v6, base::Errorf("receiving IP/ICMP %s: %s", v6 ? "::" : "0.0.0.0", std::strerror(errno)));
  }
  FromInternet in;
  if (ss.ss_family == AF_INET6) {
    in.src.v6 = true;
    std::memcpy(in.src.b.data(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
  } else {
    std::memcpy(in.src.b.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
  }
  std::span<const uint8_t> data(buf.data(), size_t(n));
  // The IPv4 socket hands over the IP header too; the IPv6 one only the message.
  if (!v6 && !data.empty() && (data[0] >> 4) == 4 && data.size() >= size_t(data[0] & 0xf) * 4) {
    data = data.subspan(size_t(data[0] & 0xf) * 4);
  }
  // Reply reads the type at offset 0 and the ID at offsets 4 and 5 without checking the size
  // itself.
  if (data.size() < 8) {
    log().Infof("dropping non-ICMP packet: %s\n%s", base::Errorf("received short IP/ICMP with length %d", data.size()), "");
    return;
  }
  in.msg.assign(data.begin(), data.end());
  Reply(in);
}

void ICMPRelay::Failed(bool v6, base::Error err) {
  base::LoopRegistration mine;  // released from its own callback, it does not wait
  std::function<void(base::Error)> tell;
  {
    std::lock_guard l(runM_);
    // Taking the registration out of the member ends this family's watch when the function
    // returns; the other family's keeps running.
    mine = std::move(v6 ? watch6_ : watch4_);
    // The flag covers both families, so a second socket that fails stops without another report.
    if (!reported_) tell = failed_;
    reported_ = true;
  }
  // Called with runM_ released, so a callback that takes that lock again does not deadlock.
  if (tell) tell(std::move(err));
}

std::vector<uint8_t> ICMPRelay::FrameToVM(const MAC& vmMAC, const MAC& gwMAC, const IPAddr& src, const IPAddr& dst,
                                          std::span<const uint8_t> msgIn) {
  std::vector<uint8_t> msg(msgIn.begin(), msgIn.end());
  bool v6 = src.v6;
  size_t ipl = v6 ? 40 : 20;
  std::vector<uint8_t> f(kEthHeader + ipl + msg.size(), 0);
  std::memcpy(&f[0], vmMAC.data(), 6);
  std::memcpy(&f[6], gwMAC.data(), 6);
  Put16(&f[12], v6 ? kEtherIPv6 : kEtherIPv4);
  uint8_t* ip = &f[kEthHeader];
  msg[2] = msg[3] = 0;
  if (v6) {
    ip[0] = 0x60;
    Put16(&ip[4], uint16_t(msg.size()));
    ip[6] = 58;
    ip[7] = 63;
    std::memcpy(&ip[8], src.b.data(), 16);
    std::memcpy(&ip[24], dst.b.data(), 16);
    // The ICMPv6 checksum also covers a pseudo-header: both addresses, adjacent here as 32 bytes,
    // then the message length and next header 58. A 64-byte message adds 64 + 58 = 122.
    uint32_t sum = SumWords({&ip[8], 32});
    sum += uint32_t(msg.size()) + 58;
    Put16(&msg[2], Checksum(SumWords(msg, sum)));
  } else {
    ip[0] = 0x45;
    Put16(&ip[2], uint16_t(20 + msg.size()));
    uint16_t ident = 0;
    while (getrandom(&ident, sizeof ident, 0) != sizeof ident) {
    }
    Put16(&ip[4], uint16_t(ident % 65535));
    ip[8] = 64;
    ip[9] = 1;
    std::memcpy(&ip[12], src.b.data(), 4);
    std::memcpy(&ip[16], dst.b.data(), 4);
    // Must follow the other header writes; the checksum field itself still holds zero from the
    // frame's initialization.
    Put16(&ip[10], Checksum(SumWords({ip, 20})));
    Put16(&msg[2], Checksum(SumWords(msg)));
  }
  std::memcpy(&f[kEthHeader + ipl], msg.data(), msg.size());
  return f;
}

void ICMPRelay::Reply(const FromInternet& in) {
  bool v6 = in.src.v6;
  uint8_t type = in.msg[0];
  if (!IsEcho(v6, type)) {
    log().Debugf("dropping ICMP %s -> VM type %d %s", in.src.String(), type, "*icmp.DefaultMessageBody");
    return;
  }
  IPAddr vmIP;
  {
    std::lock_guard l(flowsM_);
    auto it = flows_.find(FlowKey(in.src, Get16(&in.msg[4])));
    // A raw socket also sees ICMP meant for the host's own programs; whatever matches no flow is
    // ignored here.
    if (it == flows_.end()) return;
    it->second.lastUsed = std::chrono::steady_clock::now();
    vmIP = it->second.vmIP;
  }
  auto vmMAC = sw_->VMLinkAddress();
  if (!vmMAC) {
    log().Warnf("dropping ICMP %s -> %s: %s", in.src.String(), vmIP.String(), "no VM MAC address");
    return;
  }
  auto frame = FrameToVM(*vmMAC, underlying_->LinkAddress(), in.src, vmIP, in.msg);
  sw_->DeliverNetworkPacket(v6 ? kEtherIPv6 : kEtherIPv4, frame);
}

void ICMPRelay::Collect() {
  std::lock_guard l(flowsM_);
  auto now = std::chrono::steady_clock::now();
  for (auto it = flows_.begin(); it != flows_.end();) {
    // With passes at 0, 60 and 120 seconds, a flow last used at 1 is 59 seconds old at the second
    // pass and stays, then goes at the third.
    if (now - it->second.lastUsed > kFlowExpiry) {
      log().Infof("expiring ICMP flow %s", it->second.vmIP.String() + " -> " + it->second.internet.String());
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

void ICMPRelay::Start(std::function<void(base::Error)> failed) {
  auto& loop = base::EventLoop::Process();
  // Held until every registration is stored: a socket that fails at once finds its watch.
  std::lock_guard l(runM_);
  failed_ = std::move(failed);
  reported_ = false;
  // The largest IPv4 packet is 65535 bytes, so no datagram is truncated.
  rx4_.resize(65535);
  watch4_ = loop.WatchFd("icmp receive v4", pc4_, base::kLoopReadable, [this](uint32_t) { Receive(false); });
  if (pc6_ >= 0) {
    rx6_.resize(65535);
    watch6_ = loop.WatchFd("icmp receive v6", pc6_, base::kLoopReadable, [this](uint32_t) { Receive(true); });
  }
  // Flows live between one and two expiry times after their last use.
  collector_ = base::Periodic("icmp flow collector", kFlowExpiry, [this] {
    Collect();
    return base::Duration(kFlowExpiry);
  });
}

void ICMPRelay::Stop() {
  // Moved out under the lock but reset after it is released: a running Receive may enter Failed,
  // which needs runM_, and waiting for it with the lock held would deadlock.
  base::LoopRegistration w4, w6;
  base::Periodic collector;
  {
    std::lock_guard l(runM_);
    w4 = std::move(watch4_);
    w6 = std::move(watch6_);
    collector = std::move(collector_);
  }
  // Each waits for a call in progress.
  w4.Reset();
  w6.Reset();
  collector.Reset();
}

}  // namespace norvak::corehost::usernet
