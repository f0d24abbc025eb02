// The built-in list of known file extensions, one per line.
#pragma once

#include <string_view>

namespace norvak::corehost::analytics::data::redact {

extern const std::string_view kKnownExtensions;

}  // namespace norvak::corehost::analytics::data::redact
