// Command-line contexts.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::clicontext {

using CliContextType = std::string;

// `Type` is "Desktop", "Cloud", "Cadenza" or "Other".
struct CliContext {
  bool IsCurrent{};
  std::string Name{};
  // Plain text behind an alias, so the compiler accepts values beyond those four. Code that
  // branches on it needs a fallback for an unknown or empty string, which is also the default.
  CliContextType Type{};
  bool operator==(const clicontext::CliContext&) const = default;
};
BOOST_DESCRIBE_STRUCT(CliContext, (), (IsCurrent, Name, Type))
NORVAK_TAGS(CliContext, {"IsCurrent", R"(json:"isCurrent")"}, {"Name", R"(json:"name")"}, {"Type", R"(json:"type")"})

}  // namespace norvak::backend::clicontext

NORVAK_JSON_EXTERN(norvak::backend::clicontext::CliContext);
