/*
 * Computes internal IPv4 addresses from one CIDR text and checks the settings behind them. Each
 * address getter passes a host number, for some chosen by network type, to host, which parses
 * TunnelryCIDR afresh, so nothing is cached and a bad CIDR fails in each getter. Validate is
 * stricter than the getters: it insists on a /24, while they accept any prefix with room for their
 * number. Proxy addresses are normalized before they are checked, so text without a known scheme
 * is judged as an http URL.
 */
#include "common/pkg/netutil/address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace norvak::netutil {

std::string String(const IPv4& ip) { return base::Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]); }

std::string IPv4Net::String() const { return netutil::String(ip) + "/" + std::to_string(prefix); }

bool IPv4Net::Contains(const IPv4& a) const {
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; /24 gives
  // 0xffffff00.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  auto v = [](const IPv4& x) { return uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3]; };
  return (v(a) & mask) == (v(ip) & mask);
}

base::Result<IPv4> ParseIPv4(std::string_view text) {
  in_addr a{};
  std::string s(text);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return base::Errorf("ParseAddr(%q): unable to parse IP", s);
  IPv4 out;
  std::memcpy(out.data(), &a, 4);
  return out;
}

base::Result<IPv4Net> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  auto bad = [&] { return base::Errorf("invalid CIDR address: %s", std::string(text)); };
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIPv4(text.substr(0, slash));
  if (!ip.ok()) return bad();
  std::string bits(text.substr(slash + 1));
  // Two digits at most, so signs, spaces and 024 are refused and atoi cannot overflow; 33 to 99
  // fall to the next check.
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return bad();
  int prefix = std::atoi(bits.c_str());
  if (prefix > 32) return bad();
  IPv4Net n{*ip, prefix};
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  for (int i = 0; i < 4; i++) n.ip[i] &= uint8_t(mask >> (24 - 8 * i));
  return n;
}

base::Result<IPv4> AddressParser::host(int n, std::string_view what) const {
  auto fail = [&](const base::Error& cause) {
    return base::Wrap(cause, std::string("computing ") + std::string(what) + " of " + TunnelryCIDR);
  };
  auto net = ParseCIDR(TunnelryCIDR);
  if (!net.ok()) return fail(net.error());
  // This takes 64 bits because a /0 has 2^32 addresses. A /30 has 4, so it accepts host numbers 0
  // to 3.
  uint64_t size = uint64_t{1} << (32 - net->prefix);
  if (uint64_t(n) >= size) {
    return fail(base::Errorf("prefix %s does not accommodate host number %d", net->String(), n));
  }
  // ParseCIDR cleared the host bits and n is below size, so the sum cannot carry into the network
  // part.
  uint32_t v = (uint32_t(net->ip[0]) << 24 | uint32_t(net->ip[1]) << 16 | uint32_t(net->ip[2]) << 8 | net->ip[3]) + n;
  return IPv4{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

base::Result<IPv4> AddressParser::GatewayIP() const { return host(qemu() ? 2 : 1, "GatewayIP"); }
// The last argument only labels errors and need not match the method's name: the tests expect VMIP
// here.
base::Result<IPv4> AddressParser::VMExternalIP() const { return host(qemu() ? 9 : 3, "VMIP"); }
base::Result<IPv4> AddressParser::NorvakRootIP() const { return host(5, "NorvakRootIP"); }
base::Result<IPv4> AddressParser::ServicesRootIP() const { return host(6, "ServicesRootIP"); }
base::Result<IPv4> AddressParser::ServicesIP() const { return host(7, "ServiceIP"); }
base::Result<IPv4> AddressParser::HTTPIP() const { return host(128, "HTTPIP"); }
base::Result<IPv4> AddressParser::InferenceIP() const { return host(129, "InferenceIP"); }
base::Result<IPv4> AddressParser::HostIP() const { return host(qemu() ? 2 : 254, "HostIP"); }

base::Error AddressParser::Validate() const {
  auto net = ParseCIDR(TunnelryCIDR);
  if (!net.ok()) return base::Wrap(net.error(), "TunnelryCIDR cannot be parsed");
  if (net->prefix != 24) return base::Error::New("subnet is not a /24");
  if (auto err = ValidateProxyAddress(HTTPProxy, false)) return base::Wrap(err, "validating HTTP proxy");
  if (auto err = ValidateProxyAddress(HTTPSProxy, false)) return base::Wrap(err, "validating HTTPS proxy");
  return {};
}

namespace {
bool HasScheme(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("socks5://");
}
}  // namespace

std::string NormalizeProxyAddress(std::string_view address) {
  std::string s(base::TrimSpace(address));
  if (s.empty() || HasScheme(s)) return s;
  return "http://" + s;
}

base::Error ValidateProxyAddress(std::string_view address, bool allowCredentials) {
  std::string s = NormalizeProxyAddress(address);
  // Blank text means no proxy and is valid.
  if (s.empty()) return {};
  auto u = base::ParseURL(s);
  if (!u.ok()) return base::Wrap(u.error(), base::Sprintf("parsing proxy address %s", s));
  if (!allowCredentials && u->User) return base::Error::New("must not include credentials");
  std::string port = u->Port();
  if (port.empty()) return base::Errorf("proxy %s has no port", s);
  // Base from the prefix as Go's ParseInt(s, 0, 32): a leading 0 means octal.
  errno = 0;
  char* end = nullptr;
  // Port 0123 reads as octal 83 and passes; in 08080 the scan stops at the first 8, short of the
  // terminator, so the port is refused.
  long v = std::strtol(port.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > INT32_MAX) {
    return base::Wrap(base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", port),
                      base::Sprintf("parsing port from %s", s));
  }
  return {};
}

}  // namespace norvak::netutil
