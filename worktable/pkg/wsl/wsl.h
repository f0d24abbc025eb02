// The user's default WSL distribution, which may hold the Git, the agent and the engine command
// line that clones use.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace norvak::worktable::wsl {

// Whether `wsl -l --running` lists the default distribution; a failure to ask is logged and
// answers false.
bool IsDefaultWSLDistroRunning(const base::Context& ctx);
// The default distribution's login shell.
base::Result<std::string> GetDefaultDistroShell(const base::Context& ctx);

// The listing's text: UTF-16 little-endian unless a byte-order mark says otherwise; a lone
// last byte or a broken surrogate reads as U+FFFD.
std::string DecodeListing(std::string_view raw);
// Whether a line of the listing marks the default distribution.
bool ListsDefault(std::string_view listing);

}  // namespace norvak::worktable::wsl
