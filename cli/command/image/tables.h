// What the command line's image commands set up when a program starts.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/regex.h"

namespace norvak::cli::command::image {

// Finds the image a build file's FROM line names (the group "image"), in any case.
const base::Regexp& fromImageRegexp();
// 2000-01-01 00:00 local time, in seconds since 1970.
int64_t epoch();
// The mark of an image that a container uses, in the image list.
inline constexpr std::string_view chipInUse = "In Use";

}  // namespace norvak::cli::command::image
