// Feature flags as the backend API carries them.
#pragma once

#include <map>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::features {

using FeatureName = std::string;

// Three members are written whatever their value, so a default-made feature becomes
// {"enabled":false,"label":"","name":""}. A flag that is off is thus stated, not just absent.
struct Feature {
  std::string Description;
  bool Enabled = false;
  std::string Label;
  // In a Features map the name appears twice, as the key and here. Nothing in these types keeps
  // the two equal, so code that fills the map has to set both.
  FeatureName Name;
  std::string Type;
  std::string UserFacingDescription;
  std::string ValueSource;
  std::string Variant;
  bool operator==(const Feature&) const = default;
};
BOOST_DESCRIBE_STRUCT(Feature, (),
                      (Description, Enabled, Label, Name, Type, UserFacingDescription, ValueSource, Variant))
NORVAK_TAGS(Feature, {"Description", R"(json:"description,omitempty")"}, {"Enabled", R"(json:"enabled")"},
            {"Label", R"(json:"label")"}, {"Name", R"(json:"name")"}, {"Type", R"(json:"type,omitempty")"},
            {"UserFacingDescription", R"(json:"userFacingDescription,omitempty")"},
            {"ValueSource", R"(json:"valueSource,omitempty")"}, {"Variant", R"(json:"variant,omitempty")"})

// The routes "/features" carry feature records by name.
using Features = std::map<std::string, Feature>;

}  // namespace norvak::backend::features

// Declares the codec for a single record; Features is a plain std::map of them and has no line of
// its own.
NORVAK_JSON_EXTERN(norvak::backend::features::Feature);
