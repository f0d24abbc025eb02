// The double-star glob of native ignore patterns, matched against '/'-separated paths.
#pragma once

#include <string_view>

#include "base/error.h"

namespace norvak::sync::core::ignore {

// "syntax error in pattern" for an unclosed class or brace or a dangling escape.
// withBraces: braces are alternatives (native patterns); otherwise they are literal.
base::Error ValidateGlob(std::string_view pattern, bool withBraces);
// Undefined for a pattern that ValidateGlob refuses (it then reports no match).
bool MatchGlob(std::string_view pattern, std::string_view path);
// One component only: '*' and '?' never match '/', no double-star, no braces.
bool MatchName(std::string_view pattern, std::string_view name);

// Without the surrounding ASCII white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace norvak::sync::core::ignore
