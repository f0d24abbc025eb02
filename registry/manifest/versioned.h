// The head of every manifest document; its members move up into the manifest's own object.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::registry::manifest {

struct Versioned {
  int SchemaVersion = 0;
  std::string MediaType;
  friend bool operator==(const Versioned&, const Versioned&) = default;
};
BOOST_DESCRIBE_STRUCT(Versioned, (), (SchemaVersion, MediaType))
NORVAK_TAGS(Versioned, {"SchemaVersion", R"(json:"schemaVersion")"}, {"MediaType", R"(json:"mediaType,omitempty")"})

}  // namespace norvak::registry::manifest
