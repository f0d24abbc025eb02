// Experiments and their events.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/json_extern.h"

namespace norvak::backend::experiments {

// `Variables` is null when experiments are off or the service failed.
struct Experiment {
  bool Enabled{};
  // The tag has no omitempty, so the key is kept even without a map. Null and an empty map stay
  // distinct, also for operator==, and a reader must check for a value before using the map.
  std::optional<std::map<std::string, base::json::Any>> Variables{};
  bool operator==(const experiments::Experiment&) const = default;
};
BOOST_DESCRIBE_STRUCT(Experiment, (), (Enabled, Variables))
NORVAK_TAGS(Experiment, {"Enabled", R"(json:"enabled")"}, {"Variables", R"(json:"variables")"})

struct Event {
  std::string Name{};
  // Here an empty map drops the key, so unlike Variables it cannot be told from a missing one.
  std::map<std::string, base::json::Any> Properties{};
  bool operator==(const experiments::Event&) const = default;
};
BOOST_DESCRIBE_STRUCT(Event, (), (Name, Properties))
NORVAK_TAGS(Event, {"Name", R"(json:"name")"}, {"Properties", R"(json:"properties,omitempty")"})

}  // namespace norvak::backend::experiments

NORVAK_JSON_EXTERN(norvak::backend::experiments::Experiment);
NORVAK_JSON_EXTERN(norvak::backend::experiments::Event);
