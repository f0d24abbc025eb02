// The engine's identifiers as the agent checks them: the current form (four lower-case
// letters, "_" and 43 Base62 characters) and the legacy lower-case UUID.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::sync::identifier {

bool IsValid(std::string_view id);
// A fresh current-form identifier: the four lower-case letters of prefix, "_" and 32 random
// bytes in Base62, left-padded with "0" to 43 characters.
base::Result<std::string> New(std::string_view prefix);
// The prefix, "_" and 8 characters of a current identifier, 8 characters of a legacy one,
// empty for anything else (log scopes use it).
std::string Truncated(std::string_view id);

}  // namespace norvak::sync::identifier
