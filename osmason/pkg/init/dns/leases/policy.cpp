#include "osmason/pkg/init/dns/leases/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace norvak::osmason::init::dns::leases {
namespace {

std::vector<uint8_t> ParseAddr(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string FormatTime(const base::timefield::Time& t) { return t.String(); }
bool Reached(base::Time now, const base::timefield::Time& t) { return !t.t || now >= *t.t; }

}  // namespace

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

bool Net::Contains(const std::vector<uint8_t>& addr) const {
  if (addr.size() != ip.size()) return false;
  int bits = prefix;
  for (size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

std::string Net::String() const { return base::Sprintf("%s/%d", IPText(ip), prefix); }

base::Result<Net> ParseNet(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return base::Errorf("invalid CIDR address: %s", cidr);
  Net n;
  n.ip = ParseAddr(cidr.substr(0, slash));
  auto bits = cidr.substr(slash + 1);
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n.prefix);
  if (n.ip.empty() || ec != std::errc() || p != bits.data() + bits.size() || bits.empty() || n.prefix < 0 ||
      n.prefix > int(n.ip.size() * 8)) {
    return base::Errorf("invalid CIDR address: %s", cidr);
  }
  // The network, host bits cleared.
  int keep = n.prefix;
  for (auto& b : n.ip) {
    b &= keep >= 8 ? 0xff : static_cast<uint8_t>(keep <= 0 ? 0 : 0xff << (8 - keep));
    keep -= 8;
  }
  return n;
}

std::string Value::String() const {
  switch (Type) {
    case 1: return "IPv4 " + IP.String();
    case 2: return "IPv6 " + IP.String();
    case 3: return "DNS " + DNS;
    default: return "unknown Value " + Value;
  }
}

bool Access::IsInPolicy(std::string_view name) const {
  auto addr = ParseAddr(name);
  if (!addr.empty()) {
    return std::any_of(Allow.begin(), Allow.end(),
                       [&](const leases::Value& v) { return (v.Type == 1 || v.Type == 2) && v.IP.Contains(addr); });
  }
  std::string n = Lower(name);
  if (n.empty() || n.back() != '.') n += '.';
  for (const auto& v : Allow) {
    if (v.Type != 3) continue;
    std::string d = Lower(v.DNS);
    if (n == d) return true;
    std::string suffix = d.starts_with(".") ? d : "." + d;
    if (n.size() > suffix.size() && n.ends_with(suffix)) return true;
    // The root allows every name.
    if (d == "." && !n.empty()) return true;
  }
  return false;
}

std::string Download::String(base::Time now) const {
  std::string times = base::Sprintf("refresh due after %s, grace ends %s, grace interval %s", FormatTime(Times.RefreshAfter),
                                    FormatTime(Times.RefreshGracePeriodEnds),
                                    base::FormatDuration(Times.RefreshGracePeriodInterval));
  if (!Enabled) return "disabled, times: " + times;
  if (Reached(now, Times.RefreshGracePeriodEnds)) return "enabled, grace period ended, " + times;
  if (Reached(now, Times.RefreshAfter)) return "enabled, refresh due,  " + times;
  return "enabled, times: " + times;
}

Download PolicyToDownload(const backend::registryaccess::Policy& p) {
  Download d;
  d.Enabled = p.Enabled;
  d.Times.RefreshAfter = p.Times.RefreshAfter;
  d.Times.RefreshGracePeriodEnds = p.Times.RefreshGracePeriodEnds;
  d.Times.RefreshGracePeriodInterval = base::Duration(p.Times.RefreshGracePeriodInterval);
  for (const auto& a : p.Access.Allowed) {
    leases::Value v;
    v.Value = a.Value;
    auto n = ParseNet(a.Value);
    if (n.ok()) {
      v.Type = n->ip.size() == 4 ? 1 : 2;
      v.IP = *n;
    } else {
      v.Type = 3;
      v.DNS = a.Value.ends_with(".") ? a.Value : a.Value + ".";
    }
    d.Access.Allow.push_back(v);
  }
  return d;
}

}  // namespace norvak::osmason::init::dns::leases
