/*
 * Turns port-publishing texts into ports and host bindings, and reads and writes ports as JSON.
 * ParsePortSpecs runs ParsePortSpec on each text; that one cuts the text at its colons, separates
 * the protocol, and then checks address, container port, host port and protocol in that order, so
 * the first failing check decides the error. A Port holds nothing but its text, such as 80/tcp,
 * and its accessors parse that text anew at each call.
 */
#include "engineclient/nat/nat.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"

namespace norvak::engineclient::nat {

namespace {

// strconv.ParseUint(s, 10, 16) with its error texts.
base::Result<uint64_t> ParseUint16(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Errorf("strconv.ParseUint: parsing %s: %s", base::Quote(s), why);
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  // Checking the digits first tells bad syntax from overflow: 70000 passes here and fails on range
  // below, while 7000x is a syntax error.
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n > 0xFFFF) return fail("value out of range");
  return n;
}

bool ValidIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// net.SplitHostPort, for the bracketed host address of a specification.
base::Result<std::string> SplitBracketedHost(const std::string& hostport) {
  auto addr_err = [&](std::string_view why) { return base::Errorf("address %s: %s", hostport, why); };
  // ParsePortSpec appends a colon to the address, so a well-formed [::1] arrives with its last
  // colon right after the bracket.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return addr_err("missing port in address");
  size_t end = hostport.find(']');
  if (end == std::string::npos) return addr_err("missing ']' in address");
  if (end + 1 == hostport.size()) return addr_err("missing port in address");
  if (end + 1 != colon) {
    // The address [::1]:5 arrives as [::1]:5: and has a colon after the bracket that is not the
    // last one, hence too many colons.
    return addr_err(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
  }
  std::string host = hostport.substr(1, end - 1);
  if (host.find('[') != std::string::npos || hostport.find(']', end + 1) != std::string::npos) {
    return addr_err(host.find('[') != std::string::npos ? "unexpected '[' in address" : "unexpected ']' in address");
  }
  return host;
}

}  // namespace

base::Result<std::pair<uint64_t, uint64_t>> ParsePortRange(std::string_view ports) {
  if (ports.empty()) return base::Error::New("empty string specified for ports");
  if (ports.find('-') == std::string_view::npos) {
    auto start = ParseUint16(ports);
    if (!start.ok()) return start.error();
    return std::pair{*start, *start};
  }
  // Only the first two parts count, so 1-2-3 reads as 1 to 2. For -1 the first part is empty,
  // which is a syntax error.
  std::vector<std::string> parts = base::Split(ports, "-");
  auto start = ParseUint16(parts[0]);
  if (!start.ok()) return start.error();
  auto end = ParseUint16(parts[1]);
  if (!end.ok()) return end.error();
  // ParsePortSpec subtracts start from end as unsigned numbers, so a reversed range must not get
  // through.
  if (*end < *start) return base::Errorf("invalid range specified for port: %s", ports);
  return std::pair{*start, *end};
}

base::Result<std::pair<int, int>> ParsePortRangeToInt(std::string_view raw) {
  if (raw.empty()) return std::pair{0, 0};
  auto r = ParsePortRange(raw);
  if (!r.ok()) return r.error();
  return std::pair{static_cast<int>(r->first), static_cast<int>(r->second)};
}

base::Result<int> ParsePort(std::string_view raw) {
  if (raw.empty()) return 0;
  auto n = ParseUint16(raw);
  if (!n.ok()) return n.error();
  return static_cast<int>(*n);
}

std::pair<std::string, std::string> SplitProtoPort(std::string_view raw) {
  std::vector<std::string> parts = base::Split(raw, "/");
  // Without a port the protocol is dropped too: /tcp gives two empty texts, which ParsePortSpec
  // reports as no port specified.
  if (raw.empty() || parts[0].empty()) return {"", ""};
  if (parts.size() == 1) return {"tcp", std::string(raw)};
  if (parts[1].empty()) return {"tcp", parts[0]};
  return {parts[1], parts[0]};
}

base::Result<Port> NewPort(std::string_view proto, std::string_view port) {
  auto r = ParsePortRangeToInt(port);
  if (!r.ok()) return r.error();
  auto [start, end] = *r;
  // The parsed numbers are printed back, so 053 becomes 53 and 80-80 becomes 80, and equal ports
  // get equal keys.
  if (start == end) return Port(base::Sprintf("%d/%s", start, proto));
  return Port(base::Sprintf("%d-%d/%s", start, end, proto));
}

std::string Port::Proto() const { return SplitProtoPort(text_).first; }
std::string Port::PortPart() const { return SplitProtoPort(text_).second; }

int Port::Int() const {
  auto n = ParsePort(PortPart());
  return n.ok() ? *n : 0;
}

base::Result<std::pair<int, int>> Port::Range() const { return ParsePortRangeToInt(PortPart()); }

SpecParts splitParts(std::string_view raw) {
  std::vector<std::string> parts = base::Split(raw, ":");
  // Ports are counted from the right: ::1:8080:80 has five parts, of which the last two are ports
  // and the first three rejoin to ::1.
  size_t n = parts.size();
  SpecParts out;
  out.container_port = parts[n - 1];
  if (n == 2) {
    out.host_port = parts[0];
  } else if (n == 3) {
    out.ip = parts[0];
    out.host_port = parts[1];
  } else if (n > 3) {
    // An IPv6 host address may be written without brackets.
    out.ip = base::Join(std::vector<std::string>(parts.begin(), parts.end() - 2), ":");
    out.host_port = parts[n - 2];
  }
  return out;
}

base::Result<std::vector<PortMapping>> ParsePortSpec(std::string_view raw) {
  SpecParts sp = splitParts(raw);
  auto [proto, container_port] = SplitProtoPort(sp.container_port);
  std::string ip = sp.ip;

  if (base::HasPrefix(ip, "[")) {
    auto host = SplitBracketedHost(ip + ":");
    if (!host.ok()) return base::Errorf("invalid IP address %v: %w", ip, host.error());
    ip = *host;
  }
  if (!ip.empty() && !ValidIP(ip)) return base::Errorf("invalid IP address: %s", ip);
  if (container_port.empty()) return base::Errorf("no port specified: %s<empty>", raw);

  auto cr = ParsePortRange(container_port);
  if (!cr.ok()) return base::Errorf("invalid containerPort: %s", container_port);
  auto [start_port, end_port] = *cr;

  // Both stay 0 without a host port. Later steps test the text instead, because 0 can also be
  // written as a host port.
  uint64_t start_host = 0, end_host = 0;
  if (!sp.host_port.empty()) {
    auto hr = ParsePortRange(sp.host_port);
    if (!hr.ok()) return base::Errorf("invalid hostPort: %s", sp.host_port);
    std::tie(start_host, end_host) = *hr;
    // The ranges must be equally long unless the container side is a single port: 8000-8010:80
    // passes, 8000-8001:80-82 does not.
    if (end_port - start_port != end_host - start_host && end_port != start_port) {
      return base::Errorf("invalid ranges specified for container and host Ports: %s and %s", container_port,
                          sp.host_port);
    }
  }

  std::string lower = base::ToLower(proto);
  if (lower != "tcp" && lower != "udp" && lower != "sctp") return base::Errorf("invalid proto: %s", proto);

  std::vector<PortMapping> out;
  // Ports are paired by offset: 8000-8002:80-82 gives 80 with 8000, 81 with 8001 and 82 with 8002.
  for (uint64_t i = 0; i <= end_port - start_port; i++) {
    auto port = NewPort(lower, std::to_string(start_port + i));
    if (!port.ok()) return port.error();
    std::string host_port;
    if (!sp.host_port.empty()) host_port = std::to_string(start_host + i);
    // A single container port may take any free port of a host range.
    if (start_port == end_port && start_host != end_host) {
      host_port = base::Sprintf("%s-%s", std::to_string(start_host), std::to_string(end_host));
    }
    out.push_back(PortMapping{*port, PortBinding{ip, host_port}});
  }
  return out;
}

base::Result<ParsedPorts> ParsePortSpecs(const std::vector<std::string>& specs) {
  ParsedPorts out;
  for (const std::string& spec : specs) {
    auto mappings = ParsePortSpec(spec);
    if (!mappings.ok()) return mappings.error();
    for (PortMapping& m : *mappings) {
      // The set keeps a repeated port once, while the map gathers its bindings in the order of the
      // specifications.
      out.exposed.insert(m.port);
      out.bindings[m.port].push_back(std::move(m.Binding));
    }
  }
  return out;
}

}  // namespace norvak::engineclient::nat

namespace norvak::base::json {

Error Codec<engineclient::nat::Port>::Decode(std::string_view data, engineclient::nat::Port& p) {
  std::string s;
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, s));
  p = engineclient::nat::Port(std::move(s));
  return {};
}

Error Codec<engineclient::nat::PortSet>::Encode(const engineclient::nat::PortSet& s, Writer& w) {
  w.Char('{');
  bool first = true;
  for (const auto& p : s) {
    if (!first) w.Char(',');
    first = false;
    w.String(p.str());
    w.Raw(":{}");
  }
  w.Char('}');
  return {};
}

Error Codec<engineclient::nat::PortSet>::Decode(std::string_view data, engineclient::nat::PortSet& s) {
  std::map<std::string, Any> m;
  // Decoding into a local map first leaves s as it was when the JSON is bad.
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, m));
  s.clear();
  for (auto& [k, v] : m) s.insert(engineclient::nat::Port(k));
  return {};
}

}  // namespace norvak::base::json
