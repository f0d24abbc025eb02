// What the network debugging routes report.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/time.h"
#include "base/timefield.h"

namespace norvak::backend::debug {

// `OpenFor` is the age at the time of the request, as a duration text.
struct OpenTcpConnection {
  std::string DstIP{};
  // Ports are plain 64-bit integers and nothing in the record limits them to 65535. Port 0 is
  // dropped from the JSON.
  int64_t DstPort{};
  // The one member without omitempty, so the key "openAt" is written even for a time that was not
  // set.
  base::timefield::Time OpenAt{};
  std::string OpenFor{};
  std::string SrcIP{};
  int64_t SrcPort{};
  bool operator==(const debug::OpenTcpConnection&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenTcpConnection, (), (DstIP, DstPort, OpenAt, OpenFor, SrcIP, SrcPort))
NORVAK_TAGS(OpenTcpConnection, {"DstIP", R"(json:"dstIP,omitempty")"}, {"DstPort", R"(json:"dstPort,omitempty")"}, {"OpenAt", R"(json:"openAt")"}, {"OpenFor", R"(json:"openFor,omitempty")"}, {"SrcIP", R"(json:"srcIP,omitempty")"}, {"SrcPort", R"(json:"srcPort,omitempty")"})

// A published port, addresses as text.
struct PortForward {
  // Each side has an address, a port and a path, and empty ones are left out. A forward with just
  // InPort 80 set is written as {"in_port":80}.
  std::string Proto{};
  std::string Mode{};
  std::string OutIP{};
  int64_t OutPort{};
  std::string OutPath{};
  std::string InIP{};
  int64_t InPort{};
  std::string InPath{};
  std::string Annotation{};
  bool operator==(const debug::PortForward&) const = default;
};
// The JSON keys come from the tags, not from the member names: OutIP travels as "out_ip", while
// the record above uses keys such as "dstIP". Renaming a key changes what the other side must
// read.
BOOST_DESCRIBE_STRUCT(PortForward, (), (Proto, Mode, OutIP, OutPort, OutPath, InIP, InPort, InPath, Annotation))
NORVAK_TAGS(PortForward, {"Proto", R"(json:"proto,omitempty")"}, {"Mode", R"(json:"mode,omitempty")"}, {"OutIP", R"(json:"out_ip,omitempty")"}, {"OutPort", R"(json:"out_port,omitempty")"}, {"OutPath", R"(json:"out_path,omitempty")"}, {"InIP", R"(json:"in_ip,omitempty")"}, {"InPort", R"(json:"in_port,omitempty")"}, {"InPath", R"(json:"in_path,omitempty")"}, {"Annotation", R"(json:"annotation,omitempty")"})

}  // namespace norvak::backend::debug

NORVAK_JSON_EXTERN(norvak::backend::debug::OpenTcpConnection);
NORVAK_JSON_EXTERN(norvak::backend::debug::PortForward);
