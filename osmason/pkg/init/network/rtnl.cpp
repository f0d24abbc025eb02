/*
 * Changes links, addresses, routes and rules through rtnetlink. A method of Rtnl lays out its
 * request in a Msg, a fixed header first and attributes after it, and Request stamps length and
 * sequence number, sends it and blocks until the kernel's answer with that number arrives. Socket
 * and counter have no lock, so a connection serves one request at a time. The Add calls for
 * addresses, routes and veth pairs fail when the object exists, while the Replace calls can be
 * repeated.
 */
#include "osmason/pkg/init/network/rtnl.h"

#include <arpa/inet.h>
#include <net/if.h>
// After net/if.h: the kernel's headers then leave out what it declared.
#include <linux/if_link.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvak::osmason::init::network {
namespace {

// Builds one netlink message; nested attributes are closed in reverse order of opening.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    // The ACK flag is essential: without it the kernel says nothing on success and Request would
    // wait forever. The length stays zero until Request knows it.
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    Put(&h, sizeof h);
  }
  // Pads with zeros after the data, so that whatever is appended next starts on the 4-byte
  // boundary netlink demands.
  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf.insert(buf.end(), b, b + n);
    buf.resize(NLMSG_ALIGN(buf.size()));
  }
  void Attr(uint16_t type, const void* p, size_t n) {
    rtattr a{};
    a.rta_type = type;
    // The stored length leaves out the padding, while the buffer grows by the padded size. A
    // one-byte payload gets length 5 (4 of header and 1) but takes 8 bytes; counting the padding
    // would hand the kernel a longer value.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
    size_t at = buf.size();
    buf.resize(at + RTA_SPACE(n));
    std::memcpy(buf.data() + at, &a, sizeof a);
    std::memcpy(buf.data() + at + RTA_LENGTH(0), p, n);
  }
  // The terminating zero is sent too, so "eth0" has a payload of 5 bytes.
  void Attr(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  // Returns an offset rather than a pointer, because later appends may move the buffer.
  size_t Open(uint16_t type) {
    size_t at = buf.size();
    rtattr a{};
    a.rta_type = type;
    Put(&a, sizeof a);
    return at;
  }
  void Close(size_t at) {
    // Covers everything appended since Open, so close an attribute only after its children are
    // complete. Two bytes are overwritten at the start, where rtattr keeps its length.
    auto len = static_cast<unsigned short>(buf.size() - at);
    std::memcpy(buf.data() + at, &len, sizeof len);
  }
  std::vector<uint8_t> buf;
};

}  // namespace

// Whatever isn't 16 bytes long counts as IPv4, an empty address too, so a caller with an optional
// address must pick the family from another one.
int IP::family() const { return bytes.size() == 16 ? AF_INET6 : AF_INET; }

base::Result<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string s(text);
  IP ip;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a4);
    ip.bytes.assign(p, p + 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    ip.bytes.assign(a6.s6_addr, a6.s6_addr + 16);
    return ip;
  }
  return base::Errorf("invalid IP address %q", s);
}

base::Result<Rtnl> Rtnl::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Errno(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // With port id zero the kernel assigns a unique one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errno(e);
  }
  return Rtnl(fd);
}

Rtnl::~Rtnl() {
  // A moved-from connection holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

base::Error Rtnl::Request(std::vector<uint8_t>& msg) {
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_len = static_cast<uint32_t>(msg.size());
  // Counts up before use, so the first request has number 1 and an answer can be told from one to
  // an earlier request.
  h->nlmsg_seq = ++seq_;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return base::Errno(errno);
  }
  std::vector<uint8_t> rb(8192);
  while (true) {
    ssize_t n = ::recv(fd_, rb.data(), rb.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    // One read may bring several messages. NLMSG_NEXT also lowers n, the number of bytes left,
    // which ends the loop.
    for (auto* r = reinterpret_cast<nlmsghdr*>(rb.data()); NLMSG_OK(r, static_cast<unsigned>(n));
         r = NLMSG_NEXT(r, n)) {
      if (r->nlmsg_seq != seq_) continue;
      // This type carries success as well: error 0 is the acknowledgement, otherwise it is a
      // negated errno, so -17 becomes EEXIST.
      if (r->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(r));
        return e->error == 0 ? base::Error{} : base::Errno(-e->error);
      }
    }
  }
}

base::Error Rtnl::AddVeth(const std::string& name, const std::string& peer, int netns_fd) {
  Msg m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  m.Put(&ifi, sizeof ifi);
  m.Attr(IFLA_IFNAME, name);
  // Placed outside the peer's attribute, this applies to `name` alone; the peer is created in the
  // socket's namespace.
  if (netns_fd >= 0) {
    uint32_t fd = static_cast<uint32_t>(netns_fd);
    m.Attr(IFLA_NET_NS_FD, &fd, sizeof fd);
  }
  size_t info = m.Open(IFLA_LINKINFO);
  m.Attr(IFLA_INFO_KIND, std::string("veth"));
  size_t data = m.Open(IFLA_INFO_DATA);
  // The peer is described like a link of its own: its attribute starts with a second ifinfomsg,
  // and only then come its attributes.
  size_t p = m.Open(VETH_INFO_PEER);
  ifinfomsg pifi{};
  pifi.ifi_family = AF_UNSPEC;
  m.Put(&pifi, sizeof pifi);
  m.Attr(IFLA_IFNAME, peer);
  m.Close(p);
  m.Close(data);
  m.Close(info);
  return Request(m.buf);
}

base::Error Rtnl::SetUp(int ifindex) {
  Msg m(RTM_NEWLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = IFF_UP;
  // The mask of flags to change: only IFF_UP is touched and the link's other flags stay.
  ifi.ifi_change = IFF_UP;
  m.Put(&ifi, sizeof ifi);
  return Request(m.buf);
}

base::Error Rtnl::AddAddr(int ifindex, const IP& ip, int prefix) {
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(ip.family());
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  m.Put(&ifa, sizeof ifa);
  // Both attributes carry the same address; they differ only on point-to-point links, where
  // IFA_ADDRESS is the far end.
  m.Attr(IFA_LOCAL, ip.bytes.data(), ip.bytes.size());
  m.Attr(IFA_ADDRESS, ip.bytes.data(), ip.bytes.size());
  return Request(m.buf);
}

base::Error Rtnl::AddRoute(int ifindex, const IP& dst, int prefix, const IP& gateway) {
  Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(dst.family());
  rt.rtm_dst_len = static_cast<uint8_t>(prefix);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_BOOT;
  rt.rtm_scope = gateway.bytes.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rt.rtm_type = RTN_UNICAST;
  m.Put(&rt, sizeof rt);
  // A default route is one without a destination. dst must still hold 4 or 16 bytes, since the
  // family is taken from it.
  if (prefix > 0) m.Attr(RTA_DST, dst.bytes.data(), dst.bytes.size());
  if (!gateway.bytes.empty()) m.Attr(RTA_GATEWAY, gateway.bytes.data(), gateway.bytes.size());
  uint32_t oif = static_cast<uint32_t>(ifindex);
  m.Attr(RTA_OIF, &oif, sizeof oif);
  return Request(m.buf);
}

base::Error Rtnl::ReplaceAddr(int ifindex, const IP& ip, int prefix, uint32_t flags) {
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(ip.family());
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
  // The header has room for 8 flag bits only; IFA_FLAGS below carries all 32 and takes precedence.
  ifa.ifa_flags = static_cast<uint8_t>(flags);
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  m.Put(&ifa, sizeof ifa);
  m.Attr(IFA_LOCAL, ip.bytes.data(), ip.bytes.size());
  m.Attr(IFA_ADDRESS, ip.bytes.data(), ip.bytes.size());
  m.Attr(IFA_FLAGS, &flags, sizeof flags);
  return Request(m.buf);
}

base::Error Rtnl::ReplaceRoute(const Route& r) {
  Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  rtmsg rt{};
  // A default route may come without dst bytes, and then only the gateway can tell the family.
  // Using the empty dst would turn an IPv6 default route into an IPv4 one.
  const IP& any = r.dst.bytes.empty() ? r.gateway : r.dst;
  rt.rtm_family = static_cast<uint8_t>(any.family());
  rt.rtm_dst_len = static_cast<uint8_t>(r.dst.bytes.empty() ? 0 : r.prefix);
  // The header's table field has 8 bits. A table such as 1000 is sent as "unspecified" here and
  // its number comes from RTA_TABLE; 254 fits both.
  rt.rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : uint32_t(RT_TABLE_UNSPEC));
  rt.rtm_protocol = RTPROT_BOOT;
  rt.rtm_scope = r.gateway.bytes.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rt.rtm_type = RTN_UNICAST;
  m.Put(&rt, sizeof rt);
  if (!r.dst.bytes.empty() && r.prefix > 0) m.Attr(RTA_DST, r.dst.bytes.data(), r.dst.bytes.size());
  if (!r.gateway.bytes.empty()) m.Attr(RTA_GATEWAY, r.gateway.bytes.data(), r.gateway.bytes.size());
  uint32_t oif = static_cast<uint32_t>(r.ifindex);
  m.Attr(RTA_OIF, &oif, sizeof oif);
  m.Attr(RTA_TABLE, &r.table, sizeof r.table);
  if (r.mtu != 0) {
    // Within the metrics the attribute type is the number of the metric.
    size_t metrics = m.Open(RTA_METRICS);
    uint32_t mtu = static_cast<uint32_t>(r.mtu);
    m.Attr(RTAX_MTU, &mtu, sizeof mtu);
    m.Close(metrics);
  }
  return Request(m.buf);
}

base::Error Rtnl::AddRule(const Rule& r) {
  // Neither EXCL nor REPLACE is set, so repeating the call adds a second equal rule instead of
  // failing.
  Msg m(RTM_NEWRULE, NLM_F_CREATE);
  // A rule message is a rtmsg-shaped header (struct fib_rule_hdr).
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(r.family);
  rt.rtm_dst_len = static_cast<uint8_t>(r.dst.bytes.empty() ? 0 : r.dstPrefix);
  rt.rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : uint32_t(RT_TABLE_UNSPEC));
  // The action lies where rtmsg keeps the route type: look the packet up in the given table.
  rt.rtm_type = FR_ACT_TO_TBL;
  m.Put(&rt, sizeof rt);
  m.Attr(FRA_PRIORITY, &r.priority, sizeof r.priority);
  m.Attr(FRA_TABLE, &r.table, sizeof r.table);
  if (!r.dst.bytes.empty()) m.Attr(FRA_DST, r.dst.bytes.data(), r.dst.bytes.size());
  if (r.ipProto != 0) {
    uint8_t proto = static_cast<uint8_t>(r.ipProto);
    m.Attr(FRA_IP_PROTO, &proto, sizeof proto);
  }
  return Request(m.buf);
}

base::Error Rtnl::SetHardwareAddr(int ifindex, const std::array<uint8_t, 6>& mac) {
  // Without the create flag this alters an existing link. Flags and change mask stay zero, so its
  // up or down state is kept.
  Msg m(RTM_NEWLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  m.Put(&ifi, sizeof ifi);
  m.Attr(IFLA_ADDRESS, mac.data(), mac.size());
  return Request(m.buf);
}

// Sets the device's own MTU, whereas Route::mtu limits a single route. Zero has no special meaning
// here and goes to the kernel as it is.
base::Error Rtnl::SetMTU(int ifindex, int mtu) {
  Msg m(RTM_NEWLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  m.Put(&ifi, sizeof ifi);
  uint32_t v = static_cast<uint32_t>(mtu);
  m.Attr(IFLA_MTU, &v, sizeof v);
  return Request(m.buf);
}

base::Result<int> LinkIndex(const std::string& name) {
  // Looks in the thread's current namespace, while an open Rtnl stays with the one it was opened
  // in. Take the index and use it in the same namespace, or it may name another link.
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return base::Errorf("Link not found");
  return static_cast<int>(idx);
}

}  // namespace norvak::osmason::init::network
