// The usage record of each run of the engine switch and shutdown tool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/backend/client.h"

namespace norvak::shellgate::analytics {

// The usage name of a command-line argument: its name without leading dashes, exactly.
std::string flagToUsage(std::string_view arg);

struct Client {
  backend::Client& backend;
  base::Error updateNorvakCliUsage(std::string_view arg, bool verbose, const std::string& status) const;
};

}  // namespace norvak::shellgate::analytics
