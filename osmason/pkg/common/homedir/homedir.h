// The user's home directory on Linux.
#pragma once

#include <string>

namespace norvak::osmason::common::homedir {

// $HOME; when that is empty, the home directory of the current user's account record; when
// that cannot be found either, "".
std::string Get();

}  // namespace norvak::osmason::common::homedir
