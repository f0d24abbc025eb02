// The VM's Ethernet addressing shared by its two kinds of link (a virtio card, the TAP link
// to the host): the per-link configuration from the kernel command line, the address, the
// routes in the link's own table, the rules choosing between the tables and the gateway file.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/network/rtnl.h"

namespace norvak::osmason::init::network {

// An address with its prefix length.
struct IPNet {
  IP ip;
  int prefix = 0;
  std::string String() const;
};
base::Result<IPNet> ParseIPNet(std::string_view text);
std::string IPString(const IP& ip);

struct ethConfig {
  bool dhcp = false;
  IPNet ipnet;
  IP router;
  int mtu = 0;  // 0: the MTU is left alone
  std::string String() const;
};

base::Result<ethConfig> parseEthConfig(const std::string& link, std::string_view cmdline);
base::Result<ethConfig> staticIPv6EthConfig();

// The kernel's flag that skips duplicate address detection.
inline constexpr uint32_t kNoDAD = 0x02;
inline constexpr uint32_t kTableEth0 = 2;
inline constexpr uint32_t kTableEth1 = 1;
inline constexpr uint32_t kPriorityHost = 32866;
inline constexpr uint32_t kPriorityUDP = 32966;
inline constexpr uint32_t kPriorityDefault = 33066;
// The host's name on the VM's internal domain.
inline constexpr std::string_view kHostName = "host.norvak.internal";

base::Error addIP(const std::string& link, const IPNet& addr, int mtu);
base::Error addRoutes(const std::string& link, const IP& router, int maskBits);
// The rule that sends the host's address through eth0's table, then the catch-all rules
// below it; the two halves apart for a caller that knows the host's address only later.
base::Error setDefaultIPRules(const IP& host);
base::Error setHostIPRule(const IP& host);
base::Error setCatchAllIPRules();
// dir: "/run/network" in the VM.
base::Error writeGatewayForNonVsock(const std::string& link, const IP& router,
                                    const std::string& dir = "/run/network");
// ipv6: whether the kernel offers IPv6; ready runs once the link is configured.
base::Error doStaticIP(const std::string& link, const ethConfig& c, bool ipv6, const std::function<void()>& ready,
                       const std::string& gatewayDir = "/run/network");

// A DHCP link: leases, applies and renews its address until ctx ends; ready runs after the
// first lease. Only the exchange itself is retried.
base::Error doDHCPv4(const base::Context& ctx, const std::string& link, bool ipv6, const std::function<void()>& ready,
                     const std::string& gatewayDir = "/run/network");

// The links whose parent device's bus is virtio, in the order netlink lists links.
base::Result<std::vector<std::string>> listVirtioNet(const std::string& sysClassNet = "/sys/class/net");

struct VirtioNet {
  std::string sysClassNet = "/sys/class/net";
  std::string cmdlinePath = "/proc/cmdline";
  std::string gatewayDir = "/run/network";
  bool ipv6Supported = true;
  // The internal network (the TunnelryCIDR setting).
  std::function<base::Result<std::string>(const base::Context&)> tunnelryCIDR;
  std::function<void()> eth0Ready;
};

// The initialiser of "virtio-net".
services::InitResult startVirtioNet(const base::Context& ctx, const VirtioNet& v);

}  // namespace norvak::osmason::init::network
