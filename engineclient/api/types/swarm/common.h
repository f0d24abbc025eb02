// Records that every cluster object shares: its version counter, metadata, annotations, driver
// and platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/timefield.h"

namespace norvak::engineclient::api::types::swarm {

using StringMap = std::map<std::string, std::string>;
// Written as null when absent, as Go's nil maps and slices are.
using NullableStringMap = std::optional<StringMap>;
using NullableStrings = std::optional<std::vector<std::string>>;
using Time = base::timefield::Time;

// The object's version counter; updates send the Index they read.
struct Version {
  uint64_t Index = 0;
  std::string String() const { return std::to_string(Index); }
  friend bool operator==(const Version&, const Version&) = default;
};
BOOST_DESCRIBE_STRUCT(Version, (), (Index))
NORVAK_TAGS(Version, {"Index", R"(json:",omitempty")"})

// Holds the identifier of an object whose JSON starts with "ID" ahead of its embedded Meta (a
// base class's members come first, so the identifier is a base of its own).
struct ObjectID {
  std::string ID;
  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};
BOOST_DESCRIBE_STRUCT(ObjectID, (), (ID))

struct Meta {
  swarm::Version Version;
  Time CreatedAt;
  Time UpdatedAt;
  friend bool operator==(const Meta&, const Meta&) = default;
};
BOOST_DESCRIBE_STRUCT(Meta, (), (Version, CreatedAt, UpdatedAt))

struct Annotations {
  std::string Name;
  NullableStringMap Labels;
  friend bool operator==(const Annotations&, const Annotations&) = default;
};
BOOST_DESCRIBE_STRUCT(Annotations, (), (Name, Labels))
NORVAK_TAGS(Annotations, {"Name", R"(json:",omitempty")"})

struct Driver {
  std::string Name;
  StringMap Options;
  friend bool operator==(const Driver&, const Driver&) = default;
};
BOOST_DESCRIBE_STRUCT(Driver, (), (Name, Options))
NORVAK_TAGS(Driver, {"Name", R"(json:",omitempty")"}, {"Options", R"(json:",omitempty")"})

struct Platform {
  std::string Architecture;
  std::string OS;
  friend bool operator==(const Platform&, const Platform&) = default;
};
BOOST_DESCRIBE_STRUCT(Platform, (), (Architecture, OS))
NORVAK_TAGS(Platform, {"Architecture", R"(json:",omitempty")"}, {"OS", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::swarm
