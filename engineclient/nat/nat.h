// Container ports and the parser of port-publishing specifications
// ("[host address:][host port:]container port[/protocol]").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace norvak::engineclient::nat {

// "80/tcp" or "8000-8010/udp". A plain text so that it can key maps and sets.
class Port {
 public:
  Port() = default;
  Port(std::string text) : text_(std::move(text)) {}  // NOLINT: ports are written as texts
  Port(std::string_view text) : text_(text) {}        // NOLINT
  Port(const char* text) : text_(text) {}             // NOLINT

  const std::string& str() const { return text_; }
  std::string Proto() const;
  std::string PortPart() const;  // Go's Port.Port
  // The number of the port part; 0 when it is not a single number.
  int Int() const;
  base::Result<std::pair<int, int>> Range() const;

  friend bool operator==(const Port&, const Port&) = default;
  friend auto operator<=>(const Port&, const Port&) = default;
  operator std::string_view() const { return text_; }  // NOLINT: JSON map keys

 private:
  std::string text_;
};

struct PortBinding {
  std::string HostIP;
  std::string HostPort;
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};
BOOST_DESCRIBE_STRUCT(PortBinding, (), (HostIP, HostPort))
NORVAK_TAGS(PortBinding, {"HostIP", R"(json:"HostIp")"})

using PortMap = std::map<Port, std::vector<PortBinding>>;
// In JSON an object whose values are empty objects.
using PortSet = std::set<Port>;

// One result of parsing a specification; not a wire record.
struct PortMapping {
  Port port;
  PortBinding Binding;
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

base::Result<Port> NewPort(std::string_view proto, std::string_view port);
// 0 for an empty text.
base::Result<int> ParsePort(std::string_view raw);
// Both 0 for an empty text.
base::Result<std::pair<int, int>> ParsePortRangeToInt(std::string_view raw);
base::Result<std::pair<uint64_t, uint64_t>> ParsePortRange(std::string_view ports);
// Protocol and port part; the protocol as written, "tcp" when missing.
std::pair<std::string, std::string> SplitProtoPort(std::string_view raw);

struct SpecParts {
  std::string ip, host_port, container_port;
};
SpecParts splitParts(std::string_view raw);

base::Result<std::vector<PortMapping>> ParsePortSpec(std::string_view raw);

struct ParsedPorts {
  PortSet exposed;
  PortMap bindings;
};
base::Result<ParsedPorts> ParsePortSpecs(const std::vector<std::string>& specs);

}  // namespace norvak::engineclient::nat

namespace norvak::base::json {

template <>
struct Codec<engineclient::nat::Port> {
  static Error Encode(const engineclient::nat::Port& p, Writer& w) {
    w.String(p.str());
    return {};
  }
  static Error Decode(std::string_view data, engineclient::nat::Port& p);
  static bool IsEmpty(const engineclient::nat::Port& p) { return p.str().empty(); }
};

// A set of texts travels as an object whose values are empty objects.
template <>
struct Codec<engineclient::nat::PortSet> {
  static Error Encode(const engineclient::nat::PortSet& s, Writer& w);
  static Error Decode(std::string_view data, engineclient::nat::PortSet& s);
  static bool IsEmpty(const engineclient::nat::PortSet& s) { return s.empty(); }
};

}  // namespace norvak::base::json
