// Whether the VM's processes are paused.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::pause {

// The isPaused key is written even when false, while an empty error or text drops its key, so a
// default record encodes as {"isPaused":false}.
struct Status {
  bool IsPaused{};
  std::string PauseError{};
  std::string PauseText{};
  bool operator==(const pause::Status&) const = default;
};
BOOST_DESCRIBE_STRUCT(Status, (), (IsPaused, PauseError, PauseText))
NORVAK_TAGS(Status, {"IsPaused", R"(json:"isPaused")"}, {"PauseError", R"(json:"pauseError,omitempty")"}, {"PauseText", R"(json:"pauseText,omitempty")"})

}  // namespace norvak::backend::pause

NORVAK_JSON_EXTERN(norvak::backend::pause::Status);
