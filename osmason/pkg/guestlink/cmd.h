// guestlink's command line.
#pragma once

#include <string>
#include <vector>

namespace norvak::osmason::guestlink {

// Runs the command line (without the program's name); the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace norvak::osmason::guestlink
