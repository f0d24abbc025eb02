// Root records of the engine API: the ping, the error body and the version report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "engineclient/api/types/ocispec/ocispec.h"
#include "engineclient/api/types/swarm/status.h"

namespace norvak::engineclient::api::types {

using Platform = ocispec::Platform;

// What the unversioned ping route's answer headers tell.
struct Ping {
  std::string APIVersion;
  std::string OSType;
  bool Experimental = false;
  std::string BuilderVersion;  // the engine's default builder
  // Empty is distinct from a status whose fields are all at their defaults, and operator== tells
  // the two apart.
  std::optional<swarm::Status> SwarmStatus;
  friend bool operator==(const Ping&, const Ping&) = default;
};
BOOST_DESCRIBE_STRUCT(Ping, (), (APIVersion, OSType, Experimental, BuilderVersion, SwarmStatus))

// The engine's error body.
struct ErrorResponse {
  std::string Message;
  // Returns a copy, so the text outlives the record.
  std::string Error() const { return Message; }
};
BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (Message))
NORVAK_TAGS(ErrorResponse, {"Message", R"(json:"message")"})

struct PlatformName {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(PlatformName, (), (Name))

struct ComponentVersion {
  std::string Name;
  std::string Version;
  // omitempty drops an empty map, so an empty map and an absent key read back the same.
  std::map<std::string, std::string> Details;
};
BOOST_DESCRIBE_STRUCT(ComponentVersion, (), (Name, Version, Details))
NORVAK_TAGS(ComponentVersion, {"Details", R"(json:",omitempty")"})

// The engine's version report.
struct Version {
  // Has no omitempty: an empty name is still written, as "Platform":{"Name":""}.
  PlatformName Platform;
  std::vector<ComponentVersion> Components;
  // A member may share its class's name only while the class has no user-declared constructor, so
  // adding one to Version would break the build.
  std::string Version;
  // The JSON key is ApiVersion, though MinAPIVersion below keeps its capitals.
  std::string APIVersion;
  std::string MinAPIVersion;
  std::string GitCommit;
  std::string Os;
  std::string Arch;
  std::string KernelVersion;
  // False is left out of the JSON, so a missing key and false mean the same to a reader.
  bool Experimental = false;
  std::string BuildTime;
};
BOOST_DESCRIBE_STRUCT(Version, (),
                      (Platform, Components, Version, APIVersion, MinAPIVersion, GitCommit, Os, Arch, KernelVersion,
                       Experimental, BuildTime))
NORVAK_TAGS(Version, {"Components", R"(json:",omitempty")"},
            {"APIVersion", R"(json:"ApiVersion")"}, {"MinAPIVersion", R"(json:"MinAPIVersion,omitempty")"},
            {"KernelVersion", R"(json:",omitempty")"}, {"Experimental", R"(json:",omitempty")"},
            {"BuildTime", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types
