// The engine's identifiers as the agent checks them: the current form (four lower-case
// letters, "_" and 43 Base62 characters) and the legacy lower-case UUID.
#pragma once

#include <string>
#include <string_view>

namespace norvak::sync::identifier {

bool IsValid(std::string_view id);
// The prefix, "_" and 8 characters of a current identifier, 8 characters of a legacy one,
// empty for anything else (log scopes use it).
std::string Truncated(std::string_view id);

}  // namespace norvak::sync::identifier
