/*
 * Checks and copies the address settings of a container's network endpoint. Addresses arrive as
 * text and are parsed into one 16-byte form for both families, so a subnet can be asked about
 * either through the same call. Validate judges the addresses alone, IsInRange judges them against
 * the network's subnets, and neither calls the other.
 */
#include "engineclient/api/types/network/network.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::api::types::network {

namespace {

struct ParsedIP {
  in6_addr addr{};  // IPv4 in its IPv4-mapped form
  bool is4 = false;
};

// net.ParseIP: an IPv4 or IPv6 address in its usual text forms.
std::optional<ParsedIP> ParseIP(const std::string& text) {
  ParsedIP ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.addr.s6_addr[10] = 0xff;
    ip.addr.s6_addr[11] = 0xff;
    std::memcpy(&ip.addr.s6_addr[12], &v4, 4);
    ip.is4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &ip.addr) != 1) return std::nullopt;
  ip.is4 = IN6_IS_ADDR_V4MAPPED(&ip.addr);
  return ip;
}

bool IsUnspecified(const ParsedIP& ip) {
  if (ip.is4) return std::memcmp(&ip.addr.s6_addr[12], "\0\0\0\0", 4) == 0;
  return IN6_IS_ADDR_UNSPECIFIED(&ip.addr);
}

}  // namespace

EndpointIPAMConfig EndpointIPAMConfig::Copy() const {
  EndpointIPAMConfig out = *this;
  out.LinkLocalIPs = LinkLocalIPs.value_or(std::vector<std::string>{});
  return out;
}

EndpointSettings EndpointSettings::Copy() const {
  // The lists are values here, so the copy shares nothing and keeps absent lists absent.
  EndpointSettings out = *this;
  // Replaces the member-wise copy, so an absent LinkLocalIPs inside the configuration becomes an
  // empty list.
  if (IPAMConfig) out.IPAMConfig = IPAMConfig->Copy();
  return out;
}

base::Error validateEndpointIPAddress(const std::string& addr,
                                      const std::vector<std::shared_ptr<NetworkSubnet>>& subnets) {
  if (addr.empty()) return {};
  // A failed parse is not reported by itself; such an address matches no subnet and ends in one of
  // the errors below.
  std::optional<ParsedIP> ip = ParseIP(addr);
  bool any_static = false;
  for (const auto& subnet : subnets) {
    if (!subnet->IsStatic()) continue;
    any_static = true;
    if (ip && subnet->Contains(ip->addr)) return {};
  }
  if (any_static) return base::Errorf("no configured subnet or ip-range contain the IP address %s", addr);
  return base::Error::New("user specified IP address is supported only when connecting to networks with user configured subnets");
}

base::Error EndpointIPAMConfig::IsInRange(const std::vector<std::shared_ptr<NetworkSubnet>>& v4_subnets,
                                          const std::vector<std::shared_ptr<NetworkSubnet>>& v6_subnets) const {
  return errdefs::Join({validateEndpointIPAddress(IPv4Address, v4_subnets),
                        validateEndpointIPAddress(IPv6Address, v6_subnets)});
}

base::Error EndpointIPAMConfig::Validate() const {
  // Failures are collected so that the caller learns of every bad address at once.
  std::vector<base::Error> errs;
  if (!IPv4Address.empty()) {
    auto ip = ParseIP(IPv4Address);
    if (!ip || !ip->is4 || IsUnspecified(*ip)) errs.push_back(base::Errorf("invalid IPv4 address: %s", IPv4Address));
  }
  if (!IPv6Address.empty()) {
    auto ip = ParseIP(IPv6Address);
    if (!ip || ip->is4 || IsUnspecified(*ip)) errs.push_back(base::Errorf("invalid IPv6 address: %s", IPv6Address));
  }
  // Either family is accepted here; an entry fails if it does not parse or is all zeros.
  for (const std::string& lla : LinkLocalIPs.value_or(std::vector<std::string>{})) {
    auto ip = ParseIP(lla);
    if (!ip || IsUnspecified(*ip)) errs.push_back(base::Errorf("invalid link-local IP address: %s", lla));
  }
  return errdefs::Join(std::move(errs));
}

base::Error Validate(const std::optional<EndpointIPAMConfig>& cfg) { return cfg ? cfg->Validate() : base::Error(); }

}  // namespace norvak::engineclient::api::types::network
