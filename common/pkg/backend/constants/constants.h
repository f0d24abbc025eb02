// Paths of helper programs, and what the administrator enforces.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/json_extern.h"

namespace norvak::backend::constants {

// What the administrator enforces, passed through as the backend sends it.
using Enforcement = std::map<std::string, base::json::Any>;

struct Constants {
  std::string AskpassBinary{};
  std::string NorvakAskmateBinary{};
  std::string NorvakBinary{};
  bool operator==(const constants::Constants&) const = default;
};
BOOST_DESCRIBE_STRUCT(Constants, (), (AskpassBinary, NorvakAskmateBinary, NorvakBinary))
NORVAK_TAGS(Constants, {"AskpassBinary", R"(json:"askpassBinary")"}, {"NorvakAskmateBinary", R"(json:"norvakAskmateBinary")"}, {"NorvakBinary", R"(json:"norvakBinary")"})

}  // namespace norvak::backend::constants

NORVAK_JSON_EXTERN(norvak::backend::constants::Constants);
