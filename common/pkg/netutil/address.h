// The internal address plan shared by corehost and the VM: every internal IPv4 address is a host
// number of the one /24 the settings name, and the IPv6 addresses are fixed members of one prefix,
// so both sides agree without exchanging addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::netutil {

using IPv4 = std::array<uint8_t, 4>;
std::string String(const IPv4& ip);

// A CIDR text parsed: the network address (host bits cleared) and its prefix length.
struct IPv4Net {
  IPv4 ip{};
  int prefix = 0;
  std::string String() const;
  bool Contains(const IPv4& a) const;
};
base::Result<IPv4Net> ParseCIDR(std::string_view text);
base::Result<IPv4> ParseIPv4(std::string_view text);

inline constexpr std::string_view IPv6Prefix = "fdc4:f303:9324::/64";
inline constexpr std::string_view IPv6Gateway = "fdc4:f303:9324::1";
inline constexpr std::string_view IPv6VM = "fdc4:f303:9324::3";
inline constexpr std::string_view IPv6ServicesRoot = "fdc4:f303:9324::6";
inline constexpr std::string_view IPv6Services = "fdc4:f303:9324::7";
inline constexpr std::string_view IPv6Inference = "fdc4:f303:9324::129";
inline constexpr std::string_view IPv6Host = "fdc4:f303:9324::254";

struct AddressParser {
  std::string NetworkType;
  std::string TunnelryCIDR;
  std::string HTTPProxy;
  std::string HTTPSProxy;

  base::Result<IPv4> GatewayIP() const;
  base::Result<IPv4> VMExternalIP() const;
  base::Result<IPv4> NorvakRootIP() const;
  base::Result<IPv4> ServicesRootIP() const;
  base::Result<IPv4> ServicesIP() const;
  base::Result<IPv4> HTTPIP() const;
  base::Result<IPv4> InferenceIP() const;
  base::Result<IPv4> HostIP() const;
  base::Error Validate() const;

 private:
  bool qemu() const { return NetworkType == "qemu"; }
  base::Result<IPv4> host(int n, std::string_view what) const;
};

base::Error ValidateProxyAddress(std::string_view address, bool allowCredentials);
std::string NormalizeProxyAddress(std::string_view address);

}  // namespace norvak::netutil
