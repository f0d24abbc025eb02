// The identifiers of development environments: 64 lower-case hexadecimal characters, in the
// form of the engine's object identifiers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvak::worktable::stringid {

// A new identifier from the system's cryptographic random source. One whose short form is all
// digits is drawn again, so that the short form never reads as a number.
std::string GenerateRandomID();
// The first 12 characters of what follows the first ":" (the whole text when it has none).
std::string TruncateID(std::string_view id);
// Accepts exactly 64 characters of "0123456789abcdef"; upper case is refused (callers
// lower-case first).
[[nodiscard]] base::Error ValidateID(std::string_view id);

}  // namespace norvak::worktable::stringid
