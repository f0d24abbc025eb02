// Network records of the engine API, among them a container's endpoint settings on one network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "base/describe.h"
#include "base/error.h"
#include "base/timefield.h"
#include "engineclient/api/types/filters/filters.h"

namespace norvak::engineclient::api::types::network {

using Strings = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

struct IPAMConfig {
  std::string Subnet;
  std::string IPRange;
  std::string Gateway;
  // The one key here that differs from its member name: it is written as "AuxiliaryAddresses".
  std::map<std::string, std::string> AuxAddress;
  friend bool operator==(const IPAMConfig&, const IPAMConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(IPAMConfig, (), (Subnet, IPRange, Gateway, AuxAddress))
NORVAK_TAGS(IPAMConfig, {"Subnet", R"(json:",omitempty")"}, {"IPRange", R"(json:",omitempty")"},
            {"Gateway", R"(json:",omitempty")"}, {"AuxAddress", R"(json:"AuxiliaryAddresses,omitempty")"})

struct IPAM {
  std::string Driver;
  // Without an omitempty tag, an absent map is written as null and stays distinct from an empty
  // one; Config below behaves the same.
  StringMap Options;
  std::optional<std::vector<IPAMConfig>> Config;
  friend bool operator==(const IPAM&, const IPAM&) = default;
};
BOOST_DESCRIBE_STRUCT(IPAM, (), (Driver, Options, Config))

struct ConfigReference {
  std::string Network;
  friend bool operator==(const ConfigReference&, const ConfigReference&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigReference, (), (Network))

struct CreateOptions {
  std::string Driver;
  std::string Scope;
  // Three states, absent, true and false, so a caller can leave the choice open; a plain bool
  // could not tell that from false.
  std::optional<bool> EnableIPv4;
  std::optional<bool> EnableIPv6;
  std::optional<network::IPAM> IPAM;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  bool ConfigOnly = false;
  // Optional in a request, while Inspect below holds the same record by value.
  std::optional<ConfigReference> ConfigFrom;
  StringMap Options;
  StringMap Labels;
};
BOOST_DESCRIBE_STRUCT(CreateOptions, (),
                      (Driver, Scope, EnableIPv4, EnableIPv6, IPAM, Internal, Attachable, Ingress, ConfigOnly,
                       ConfigFrom, Options, Labels))
NORVAK_TAGS(CreateOptions, {"EnableIPv4", R"(json:",omitempty")"}, {"EnableIPv6", R"(json:",omitempty")"})

// The body of a create: the options' keys at the top level, then the name.
struct CreateRequest : CreateOptions {
  std::string Name;
  std::optional<bool> CheckDuplicate;
};
// The base is named in the second argument because the codec reaches inherited members through it;
// without it only Name and CheckDuplicate would be described.
BOOST_DESCRIBE_STRUCT(CreateRequest, (CreateOptions), (Name, CheckDuplicate))
NORVAK_TAGS(CreateRequest, {"CheckDuplicate", R"(json:",omitempty")"})

struct CreateResponse {
  std::string ID;
  std::string Warning;
};
BOOST_DESCRIBE_STRUCT(CreateResponse, (), (ID, Warning))
NORVAK_TAGS(CreateResponse, {"ID", R"(json:"Id")"})

struct InspectOptions {
  // Neither this struct nor ListOptions below is described for the codec, unlike the records
  // around them, so they cannot be used as JSON bodies as they stand.
  std::string Scope;
  bool Verbose = false;
};

struct ListOptions {
  filters::Args Filters;
};

// One subnet of a network, as the caller knows it.
class NetworkSubnet {
 public:
  // Virtual because subnets are held and destroyed through pointers to this interface.
  virtual ~NetworkSubnet() = default;
  // An implementation has to count an IPv4 prefix from bit 96 of the mapped address: a /16 subnet
  // compares the first 96 + 16 = 112 bits. validateEndpointIPAddress calls this only after
  // IsStatic has returned true, and only with an address that parsed.
  virtual bool Contains(const in6_addr& addr) const = 0;  // IPv4 as its IPv4-mapped form
  // Whether the user configured the subnet or range (rather than the engine allocating it).
  virtual bool IsStatic() const = 0;
};

struct EndpointIPAMConfig {
  // Addresses stay as text until a check parses them, and an empty string means that none is
  // requested, which both Validate and IsInRange accept.
  std::string IPv4Address;
  std::string IPv6Address;
  Strings LinkLocalIPs;

  // A copy whose LinkLocalIPs is always a list of its own.
  EndpointIPAMConfig Copy() const;
  // The addresses must lie in static subnets of their family; the failures joined.
  base::Error IsInRange(const std::vector<std::shared_ptr<NetworkSubnet>>& v4_subnets,
                        const std::vector<std::shared_ptr<NetworkSubnet>>& v6_subnets) const;
  // Checks form only: each address given must parse, belong to its field's family and not be all
  // zeros. Whether it fits the network is left to IsInRange, which needs the subnets. All failures
  // are reported together.
  base::Error Validate() const;
  friend bool operator==(const EndpointIPAMConfig&, const EndpointIPAMConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(EndpointIPAMConfig, (), (IPv4Address, IPv6Address, LinkLocalIPs))
NORVAK_TAGS(EndpointIPAMConfig, {"IPv4Address", R"(json:",omitempty")"}, {"IPv6Address", R"(json:",omitempty")"},
            {"LinkLocalIPs", R"(json:",omitempty")"})

// Validate of a configuration that may be absent (absent is valid).
base::Error Validate(const std::optional<EndpointIPAMConfig>& cfg);

struct EndpointSettings {
  // An absent configuration is valid for the free function Validate above and stays absent in
  // Copy.
  std::optional<EndpointIPAMConfig> IPAMConfig;
  Strings Links;
  Strings Aliases;
  std::string MacAddress;
  StringMap DriverOpts;
  int64_t GwPriority = 0;
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  Strings DNSNames;

  // A copy that shares no list with this one.
  EndpointSettings Copy() const;
  // Absent and empty lists are unequal. A copy therefore differs from its source when the source
  // has an IPAMConfig without LinkLocalIPs, since Copy turns that into an empty list.
  friend bool operator==(const EndpointSettings&, const EndpointSettings&) = default;
};
// No tags follow, so the keys equal the member names and nothing is left out: an absent list or
// map is written as null, an empty string as "".
BOOST_DESCRIBE_STRUCT(EndpointSettings, (),
                      (IPAMConfig, Links, Aliases, MacAddress, DriverOpts, GwPriority, NetworkID, EndpointID, Gateway,
                       IPAddress, IPPrefixLen, IPv6Gateway, GlobalIPv6Address, GlobalIPv6PrefixLen, DNSNames))

struct NetworkingConfig {
  // Two levels can be absent: the whole map, or the settings under a network's name. A name
  // without settings still names the network, so code that walks the map must test each value
  // before using it.
  std::optional<std::map<std::string, std::optional<EndpointSettings>>> EndpointsConfig;
  friend bool operator==(const NetworkingConfig&, const NetworkingConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(NetworkingConfig, (), (EndpointsConfig))

struct ConnectOptions {
  std::string Container;
  // The tag leaves this key out when there are no settings, unlike the map values above, which are
  // written as null.
  std::optional<EndpointSettings> EndpointConfig;
};
BOOST_DESCRIBE_STRUCT(ConnectOptions, (), (Container, EndpointConfig))
NORVAK_TAGS(ConnectOptions, {"EndpointConfig", R"(json:",omitempty")"})

struct DisconnectOptions {
  std::string Container;
  bool Force = false;
};
BOOST_DESCRIBE_STRUCT(DisconnectOptions, (), (Container, Force))

struct Address {
  std::string Addr;
  // The prefix length is held apart from the address, as a number and not as a "/24" ending in the
  // text.
  int64_t PrefixLen = 0;
  friend bool operator==(const Address&, const Address&) = default;
};
BOOST_DESCRIBE_STRUCT(Address, (), (Addr, PrefixLen))

struct EndpointResource {
  std::string Name;
  std::string EndpointID;
  std::string MacAddress;
  std::string IPv4Address;
  std::string IPv6Address;
};
BOOST_DESCRIBE_STRUCT(EndpointResource, (), (Name, EndpointID, MacAddress, IPv4Address, IPv6Address))

struct PeerInfo {
  std::string Name;
  std::string IP;
};
BOOST_DESCRIBE_STRUCT(PeerInfo, (), (Name, IP))

struct Task {
  std::string Name;
  std::string EndpointID;
  std::string EndpointIP;
  StringMap Info;
};
BOOST_DESCRIBE_STRUCT(Task, (), (Name, EndpointID, EndpointIP, Info))

struct ServiceInfo {
  std::string VIP;
  Strings Ports;
  int64_t LocalLBIndex = 0;
  // Absent is written as null and empty as [], as for the other optional lists here.
  std::optional<std::vector<Task>> Tasks;
};
BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (VIP, Ports, LocalLBIndex, Tasks))

// One network as the engine reports it (inspect and list).
struct Inspect {
  std::string Name;
  std::string ID;
  // Parsed into a time, unlike the creation time of an image inspect; a zero value can be
  // recognised with IsZero.
  base::timefield::Time Created;
  std::string Scope;
  std::string Driver;
  // Plain bools, because a report states what is the case, whereas CreateOptions needs a third
  // state for "not given".
  bool EnableIPv4 = false;
  bool EnableIPv6 = false;
  network::IPAM IPAM;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  // Held by value, so the key is written even when no network is referenced, with an empty Network
  // inside.
  ConfigReference ConfigFrom;
  bool ConfigOnly = false;
  std::optional<std::map<std::string, EndpointResource>> Containers;
  StringMap Options;
  StringMap Labels;
  // Peers and Services are left out when empty, so a missing key and an empty collection decode to
  // the same value; Containers above keeps the two apart.
  std::vector<PeerInfo> Peers;
  std::map<std::string, ServiceInfo> Services;
};
BOOST_DESCRIBE_STRUCT(Inspect, (),
                      (Name, ID, Created, Scope, Driver, EnableIPv4, EnableIPv6, IPAM, Internal, Attachable, Ingress,
                       ConfigFrom, ConfigOnly, Containers, Options, Labels, Peers, Services))
NORVAK_TAGS(Inspect, {"ID", R"(json:"Id")"}, {"Peers", R"(json:",omitempty")"},
            {"Services", R"(json:",omitempty")"})

struct PruneReport {
  // Absent when the answer holds null, so test it before walking the names.
  Strings NetworksDeleted;
};
BOOST_DESCRIBE_STRUCT(PruneReport, (), (NetworksDeleted))

base::Error validateEndpointIPAddress(const std::string& addr,
                                      const std::vector<std::shared_ptr<NetworkSubnet>>& subnets);

}  // namespace norvak::engineclient::api::types::network
