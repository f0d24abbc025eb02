// Matching a name in a folder without regard to case, from the folder's names kept between
// look-ups.
#pragma once

#include <optional>
#include <string>

namespace norvak::platform::winfs {

// The stored name in the folder open at dirfd (O_PATH will do) that equals name without regard
// to case, the least in byte order when several do.
std::optional<std::string> FindFoldIn(int dirfd, const std::string& name);

}  // namespace norvak::platform::winfs
