// A folder of the fuzz target's own for inputs that must be files: made on first use and removed
// with its content when the target exits, so that runs leave nothing in the machine's /tmp.
#pragma once

#include <string>

namespace norvak::fuzzmain {

const std::string& ScratchDir();

}  // namespace norvak::fuzzmain
