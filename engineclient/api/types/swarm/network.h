// Cluster networks as tasks see them attached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/api/types/swarm/common.h"

namespace norvak::engineclient::api::types::swarm {

struct IPAMConfig {
  std::string Subnet;
  std::string Range;
  std::string Gateway;
  friend bool operator==(const IPAMConfig&, const IPAMConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(IPAMConfig, (), (Subnet, Range, Gateway))
NORVAK_TAGS(IPAMConfig, {"Subnet", R"(json:",omitempty")"}, {"Range", R"(json:",omitempty")"},
            {"Gateway", R"(json:",omitempty")"})

struct IPAMOptions {
  swarm::Driver Driver;
  std::vector<IPAMConfig> Configs;
  friend bool operator==(const IPAMOptions&, const IPAMOptions&) = default;
};
BOOST_DESCRIBE_STRUCT(IPAMOptions, (), (Driver, Configs))
NORVAK_TAGS(IPAMOptions, {"Configs", R"(json:",omitempty")"})

struct NetworkSpec : Annotations {
  std::optional<Driver> DriverConfiguration;
  bool IPv6Enabled = false;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  std::optional<swarm::IPAMOptions> IPAMOptions;
  std::optional<network::ConfigReference> ConfigFrom;
  std::string Scope;
  friend bool operator==(const NetworkSpec&, const NetworkSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(NetworkSpec, (Annotations),
                      (DriverConfiguration, IPv6Enabled, Internal, Attachable, Ingress, IPAMOptions, ConfigFrom, Scope))
NORVAK_TAGS(NetworkSpec, {"DriverConfiguration", R"(json:",omitempty")"}, {"IPv6Enabled", R"(json:",omitempty")"},
            {"Internal", R"(json:",omitempty")"}, {"Attachable", R"(json:",omitempty")"},
            {"Ingress", R"(json:",omitempty")"}, {"IPAMOptions", R"(json:",omitempty")"},
            {"ConfigFrom", R"(json:",omitempty")"}, {"Scope", R"(json:",omitempty")"})

struct Network : ObjectID, Meta {
  NetworkSpec Spec;
  Driver DriverState;
  std::optional<swarm::IPAMOptions> IPAMOptions;
  friend bool operator==(const Network&, const Network&) = default;
};
BOOST_DESCRIBE_STRUCT(Network, (ObjectID, Meta), (Spec, DriverState, IPAMOptions))
NORVAK_TAGS(Network, {"IPAMOptions", R"(json:",omitempty")"})

struct NetworkAttachmentConfig {
  std::string Target;
  std::vector<std::string> Aliases;
  StringMap DriverOpts;
  friend bool operator==(const NetworkAttachmentConfig&, const NetworkAttachmentConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(NetworkAttachmentConfig, (), (Target, Aliases, DriverOpts))
NORVAK_TAGS(NetworkAttachmentConfig, {"Target", R"(json:",omitempty")"}, {"Aliases", R"(json:",omitempty")"},
            {"DriverOpts", R"(json:",omitempty")"})

struct NetworkAttachment {
  swarm::Network Network;
  std::vector<std::string> Addresses;
  friend bool operator==(const NetworkAttachment&, const NetworkAttachment&) = default;
};
BOOST_DESCRIBE_STRUCT(NetworkAttachment, (), (Network, Addresses))
NORVAK_TAGS(NetworkAttachment, {"Addresses", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::swarm
