// Cluster secrets and configs: named payloads that services mount into their tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/describe.h"
#include "engineclient/api/types/swarm/common.h"

namespace norvak::engineclient::api::types::swarm {

// Pairs a payload spec with a record that adds ObjectID and Meta, and describes both so that the
// JSON codec can reach their members. Base members are encoded ahead of own members, so a
// SecretSpec starts with the Annotations keys and then Data, a byte vector written as base64 text.
// Empty Data and unset drivers leave no key.
struct SecretSpec : Annotations {
  std::vector<uint8_t> Data;
  // The swarm:: prefix is needed because the member takes the type's own name within the class.
  std::optional<swarm::Driver> Driver;
  std::optional<swarm::Driver> Templating;
  friend bool operator==(const SecretSpec&, const SecretSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(SecretSpec, (Annotations), (Data, Driver, Templating))
NORVAK_TAGS(SecretSpec, {"Data", R"(json:",omitempty")"}, {"Driver", R"(json:",omitempty")"},
            {"Templating", R"(json:",omitempty")"})

struct Secret : ObjectID, Meta {
  SecretSpec Spec;
  friend bool operator==(const Secret&, const Secret&) = default;
};
BOOST_DESCRIBE_STRUCT(Secret, (ObjectID, Meta), (Spec))

struct ConfigSpec : Annotations {
  std::vector<uint8_t> Data;
  std::optional<swarm::Driver> Templating;
  friend bool operator==(const ConfigSpec&, const ConfigSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigSpec, (Annotations), (Data, Templating))
NORVAK_TAGS(ConfigSpec, {"Data", R"(json:",omitempty")"}, {"Templating", R"(json:",omitempty")"})

struct Config : ObjectID, Meta {
  ConfigSpec Spec;
  friend bool operator==(const Config&, const Config&) = default;
};
BOOST_DESCRIBE_STRUCT(Config, (ObjectID, Meta), (Spec))

}  // namespace norvak::engineclient::api::types::swarm
