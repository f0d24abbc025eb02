// askmate's feature configuration: which toolboxes are switched on.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace norvak::askmate::config {

struct Feature {
  std::string Name;
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(Feature, (), (Name, Enabled))
NORVAK_TAGS(Feature, {"Name", R"(json:"name")"}, {"Enabled", R"(json:"enabled")"})

struct Config {
  std::string Version;
  std::vector<Feature> Features;
  // "norvak" is always on; any other name takes its first feature's flag, off when none.
  bool GetFeature(const std::string& name) const;
};
BOOST_DESCRIBE_STRUCT(Config, (), (Version, Features))
NORVAK_TAGS(Config, {"Version", R"(json:"version,omitempty")"}, {"Features", R"(json:"features,omitempty")"})

}  // namespace norvak::askmate::config
