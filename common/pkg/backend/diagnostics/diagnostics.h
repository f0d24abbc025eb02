// Diagnostics bundles.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::diagnostics {

// Neither member is omitempty, so both keys are written even when empty.
struct Bundle {
  std::string Id{};
  std::string Path{};
  bool operator==(const diagnostics::Bundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(Bundle, (), (Id, Path))
NORVAK_TAGS(Bundle, {"Id", R"(json:"id")"}, {"Path", R"(json:"path")"})

// "notStarted", "running" or "ready".
struct Status {
  // A default-made status holds an empty string, which is none of the three words, so a reader has
  // to expect a fourth value.
  std::string State{};
  bool operator==(const diagnostics::Status&) const = default;
};
BOOST_DESCRIBE_STRUCT(Status, (), (State))
NORVAK_TAGS(Status, {"State", R"(json:"state")"})

}  // namespace norvak::backend::diagnostics

NORVAK_JSON_EXTERN(norvak::backend::diagnostics::Bundle);
NORVAK_JSON_EXTERN(norvak::backend::diagnostics::Status);
