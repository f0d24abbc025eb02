// The container labels that carry the host port bindings a client asked for, and their parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvak::ports {

// Key prefix of a port label: followed by a port key such as "80/tcp"; the value lists the
// requested host bindings, "addr:port" joined by ",", IPv6 addresses in brackets.
inline constexpr std::string_view kPortsLabelPrefix = "com.norvak.desktop.ports/";
// "v2" marks containers whose host ports equal their ports in the VM.
inline constexpr std::string_view kPortsSchemeLabel = "com.norvak.desktop.ports.scheme";

struct PortBinding {
  std::string HostIP;
  std::string HostPort;
  bool operator==(const PortBinding&) const = default;
};

// An IP address in canonical text (IPv4 dotted, IPv6 shortest, IPv4-mapped as IPv4), or none
// when the text is not an address.
struct IPAddr {
  std::string text;
  bool v4 = false;
  bool unspecified = false;
  bool loopback = false;
};
std::optional<IPAddr> ParseIP(std::string_view text);

// A port label's value as bindings, in order.
base::Result<std::vector<PortBinding>> ParsePortAnnotation(std::string_view value);

// host:port by the usual rule: an IPv6 host in brackets, the last colon before the port.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The label form of one binding: "addr:port", an address with a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace norvak::ports
