// The port-forward record of published ports and forwarded sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"

namespace norvak::backend::ports {

// The IP family of a forward: "Dual-stack", "IPv4-only" or "IPv6-only". Older settings wrote
// it as the integers 0, 1 and 2, which the JSON reader still accepts.
class PortForwardMode {
 public:
  PortForwardMode() = default;
  PortForwardMode(std::string name) : name_(std::move(name)) {}  // NOLINT: implicit on purpose
  PortForwardMode(const char* name) : name_(name) {}              // NOLINT: implicit on purpose

  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }
  bool operator==(const PortForwardMode&) const = default;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);

 private:
  std::string name_;
};

inline const PortForwardMode kDualStack{"Dual-stack"};
inline const PortForwardMode kIPv4Only{"IPv4-only"};
inline const PortForwardMode kIPv6Only{"IPv6-only"};

// "tcp", "udp" or "unix".
using PortForwardProtocol = std::string;

struct PortForward {
  std::string Annotation;
  // Addresses in their textual form.
  std::string InIp;
  std::string InPath;
  int64_t InPort = 0;
  PortForwardMode Mode;
  std::string OutIp;
  std::string OutPath;
  int64_t OutPort = 0;
  PortForwardProtocol Proto;

  // The network name used to listen: the protocol with "4" or "6" for a single-family mode.
  std::string FamilyProto() const;
  // The one-line description used in logs.
  std::string String() const;
  bool operator==(const PortForward&) const = default;
};
BOOST_DESCRIBE_STRUCT(PortForward, (), (Annotation, InIp, InPath, InPort, Mode, OutIp, OutPath, OutPort, Proto))
NORVAK_TAGS(PortForward, {"Annotation", R"(json:"annotation,omitempty")"}, {"InIp", R"(json:"in_ip,omitempty")"},
            {"InPath", R"(json:"in_path,omitempty")"}, {"InPort", R"(json:"in_port,omitempty")"},
            {"Mode", R"(json:"mode,omitempty")"}, {"OutIp", R"(json:"out_ip,omitempty")"},
            {"OutPath", R"(json:"out_path,omitempty")"}, {"OutPort", R"(json:"out_port,omitempty")"},
            {"Proto", R"(json:"proto,omitempty")"})

}  // namespace norvak::backend::ports

NORVAK_JSON_EXTERN(norvak::backend::ports::PortForward);
