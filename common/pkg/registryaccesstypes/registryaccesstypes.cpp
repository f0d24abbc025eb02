/*
 * Sorts allow-list entries into networks and names and checks hosts against them. ParseValue tries
 * ParseNet first and keeps whatever is not a CIDR as a name. Access::IsInPolicy splits hosts in a
 * similar way through ParseAddr, so an address literal meets only networks and other text only
 * names. Policy JSON enters through Download::UnmarshalJSON, which commits its result only after
 * every reading pass and replaces the refresh times with local defaults.
 */
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::registryaccesstypes {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether name (already lower case) ends with entry, the entry's letters folded.
bool EndsWithFolded(std::string_view name, std::string_view entry) {
  // entry must not be longer than name, or name.size() - i would wrap below zero; IsInPolicy
  // checks the lengths first.
  for (size_t i = 1; i <= entry.size(); ++i) {
    char c = entry[entry.size() - i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name[name.size() - i] != c) return false;
  }
  return true;
}

bool IsMapped(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(prefix, prefix + 12, ip.begin());
}

// The JSON forms as they are read; each reading pass sees only its own members.
struct entryJSON {
  // Kept raw so that a missing member (empty bytes), null and a non-string can be told from a real
  // string.
  base::json::RawMessage value;
};
struct enabledJSON {
  bool enabled = false;
};
struct allowedJSON {
  std::vector<registryaccesstypes::Value> allowed;
};
struct timesJSON {
  base::timefield::Time refresh_after{};
  base::timefield::Time refresh_grace_period_ends{};
  int64_t refresh_grace_period_interval = 0;
};


BOOST_DESCRIBE_STRUCT(entryJSON, (), (value))
BOOST_DESCRIBE_STRUCT(enabledJSON, (), (enabled))
BOOST_DESCRIBE_STRUCT(allowedJSON, (), (allowed))
BOOST_DESCRIBE_STRUCT(timesJSON, (), (refresh_after, refresh_grace_period_ends, refresh_grace_period_interval))

}  // namespace

std::vector<uint8_t> ParseAddr(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::vector<uint8_t> ip(buf, buf + 16);
    if (IsMapped(ip)) return {buf + 12, buf + 16};
    return ip;
  }
  return {};
}

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

bool Net::Contains(const std::vector<uint8_t>& addr) const {
  if (addr.size() != ip.size()) return false;
  int bits = prefix;
  // /12 compares with the masks ff and f0, then bits is -4 and the loop ends. With /0 no byte is
  // compared, so any address of the same length matches.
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
  auto addr = cidr.substr(0, slash);
  std::string s(addr);
  uint8_t buf[16];
  Net n;
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) n.ip.assign(buf, buf + 4);
  else if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) n.ip.assign(buf, buf + 16);
  auto bits = cidr.substr(slash + 1);
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n.prefix);
  if (n.ip.empty() || ec != std::errc() || p != bits.data() + bits.size() || bits.empty() || bits[0] == '+' ||
      n.prefix < 0 || n.prefix > int(n.ip.size() * 8)) {
    return base::Errorf("invalid CIDR address: %s", cidr);
  }
  int keep = n.prefix;
  for (auto& b : n.ip) {
    b &= keep >= 8 ? 0xff : static_cast<uint8_t>(keep <= 0 ? 0 : 0xff << (8 - keep));
    keep -= 8;
  }
  // An IPv4-mapped network written in IPv6 notation is the IPv4 network it maps.
  if (IsMapped(n.ip) && n.prefix >= 96) {
    n.ip.erase(n.ip.begin(), n.ip.begin() + 12);
    n.prefix -= 96;
  }
  return n;
}

Value ParseValue(std::string_view text) {
  Value v;
  v.Value = std::string(text);
  auto n = ParseNet(text);
  if (!n.ok()) {
    v.Type = DNSName;
    v.DNS = text.ends_with(".") ? std::string(text) : std::string(text) + ".";
    return v;
  }
  v.IP = *n;
  v.Type = n->ip.size() == 4 ? IPv4 : IPv6;
  return v;
}

std::string Value::String() const {
  switch (Type) {
    case IPv4: return "IPv4 " + IP.String();
    case IPv6: return "IPv6 " + IP.String();
    case DNSName: return "DNS " + DNS;
    default: return "unknown Value " + Value;
  }
}

base::Error Value::UnmarshalJSON(std::string_view data) {
  entryJSON e;
  if (auto err = base::json::Unmarshal(data, e)) return err;
  if (e.value.bytes.empty()) return base::Errorf("expected value in Allow");
  std::string text;
  if (e.value.bytes == "null" || base::json::Unmarshal(e.value.bytes, text)) {
    return base::Errorf("value must be of type string");
  }
  *this = ParseValue(text);
  return {};
}

base::Result<std::string> Value::MarshalJSON() const {
  entryJSON e;
  auto text = base::json::Marshal(Value);
  if (!text.ok()) return text.error();
  // Already encoded JSON, quotes included, so it goes in raw. The parsed members are not written;
  // reading rebuilds them from the text.
  e.value.bytes = *text;
  return base::json::Marshal(e);
}

bool Access::IsInPolicy(std::string_view host) const {
  auto addr = ParseAddr(host);
  if (!addr.empty()) {
    return std::any_of(Allow.begin(), Allow.end(), [&](const registryaccesstypes::Value& v) {
      return (v.Type == IPv4 || v.Type == IPv6) && v.IP.Contains(addr);
    });
  }
  std::string name = Lower(host);
  if (name.empty() || name.back() != '.') name += '.';
  // Every proxied pull asks this: the entries are compared in place, from their ends, where
  // names differ first, without building a lower-case copy of each.
  const std::string_view n = name;
  for (const auto& v : Allow) {
    if (v.Type != DNSName) continue;
    std::string_view d = v.DNS;
    if (d.size() > n.size()) continue;
    if (!EndsWithFolded(n, d)) continue;
    // A match has to begin at a label: "registry.example.com." takes "a.registry.example.com." but
    // not "myregistry.example.com.", where a 'y' comes before it. An entry with a leading dot
    // carries that boundary itself. Testing for equal length first keeps the index from wrapping.
    if (d.size() == n.size() || d.front() == '.' || n[n.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

bool Access::Equal(const Access& other) const {
  auto set = [](const Access& a) {
    std::set<std::string> s;
    for (const auto& v : a.Allow) s.insert(v.String());
    return s;
  };
  return set(*this) == set(other);
}

bool Times::IsZero() const {
  return !RefreshAfter.t && !RefreshGracePeriodEnds.t && RefreshGracePeriodInterval == base::Duration{};
}

std::string Times::String() const {
  return base::Sprintf("refresh due after %s, grace ends %s, grace interval %s", RefreshAfter.String(),
                       RefreshGracePeriodEnds.String(), base::FormatDuration(RefreshGracePeriodInterval));
}

std::string Download::String(base::Time now) const {
  // An unset time stands for base::Time{}, so it counts as passed for any later now. At the exact
  // deadline the time has not passed yet.
  auto after = [&](const base::timefield::Time& t) { return now > (t.t ? *t.t : base::Time{}); };
  // The grace end is tested before the refresh time because, once it is over, both have normally
  // passed and the later stage must win.
  if (Enabled && after(Times.RefreshGracePeriodEnds)) return "enabled, grace period ended, " + Times.String();
  if (Enabled && after(Times.RefreshAfter)) return "enabled, refresh due,  " + Times.String();
  if (Enabled) return "enabled, times: " + Times.String();
  return "disabled, times: " + Times.String();
}

base::Error Download::UnmarshalJSON(std::string_view data) {
  enabledJSON e;
  if (auto err = base::json::Unmarshal(data, e)) return err;
  allowedJSON a;
  if (auto err = base::json::Unmarshal(data, a)) return err;
  timesJSON t;
  if (auto err = base::json::Unmarshal(data, t)) return err;
  // Well-formed times are only warned about and dropped, but a time of the wrong type has already
  // failed the read above.
  if (t.refresh_after.t || t.refresh_grace_period_ends.t || t.refresh_grace_period_interval != 0) {
    static const logger::ComponentLogger log = logger::Component("registryaccesstypes");
    log.Warn("ignoring unexpected times spec in downloaded policy");
  }
  Enabled = e.enabled;
  Access.Allow = std::move(a.allowed);
  Times = DefaultTimes();
  return {};
}

registryaccesstypes::Times DefaultTimes(base::Time now) {
  registryaccesstypes::Times t;
  t.RefreshAfter.t = now + std::chrono::hours(12);
  t.RefreshGracePeriodEnds.t = now + std::chrono::hours(24);
  t.RefreshGracePeriodInterval = std::chrono::hours(1);
  return t;
}

// The list holds no IPv6 network, so an IPv6 literal such as ::1 is refused. NoDestructor keeps
// the reference valid while other statics are destroyed at exit.
const registryaccesstypes::Access& AllowAll() {
  static const base::NoDestructor<registryaccesstypes::Access> all(
      registryaccesstypes::Access{{ParseValue("0.0.0.0/0"), ParseValue(".")}});
  return *all;
}

const registryaccesstypes::Access& DenyAll() {
  static const base::NoDestructor<registryaccesstypes::Access> none;
  return *none;
}

}  // namespace norvak::registryaccesstypes
