// Which installed extensions are in debug mode: held in memory only, empty at each start.
#pragma once

#include <string>

namespace norvak::extensions::debug {

void EnableDebugMode(const std::string& repository);
void DisableDebugMode(const std::string& repository);
bool IsDebugModeEnabled(const std::string& repository);

}  // namespace norvak::extensions::debug
