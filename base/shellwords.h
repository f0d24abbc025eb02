// A command line split into words as a POSIX shell would, without running anything: blanks
// separate words, single quotes keep everything, double quotes and a backslash keep the next
// character, and a "#" that starts a word comments out the rest of its line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::base {

Result<std::vector<std::string>> SplitShellWords(std::string_view line);

}  // namespace norvak::base
