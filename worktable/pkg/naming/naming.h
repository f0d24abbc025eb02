// Environment names made from what a user typed.
#pragma once

#include <string>
#include <string_view>

namespace norvak::worktable::naming {

// Trimmed, blanks as "_", lower case, only a-z, 0-9, "_" and "-" kept, and no "_" or "-" at
// the start (trailing ones stay). May be empty.
std::string Safe(std::string_view name);

}  // namespace norvak::worktable::naming
