// The built-in allow-list of public repositories.
#pragma once

#include <string_view>

namespace norvak::corehost::analytics::data::images {

extern const std::string_view kAllowList;

}  // namespace norvak::corehost::analytics::data::images
