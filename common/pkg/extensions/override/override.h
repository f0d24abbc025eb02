// Where an extension's UI tab is read from instead of its installed UI files: held in memory
// only, empty at each start.
#pragma once

#include <string>

namespace norvak::extensions::override {

void AddOverride(const std::string& repository, const std::string& source);
void RemoveOverride(const std::string& repository);
// The repository's override, even an empty one; else def.
std::string GetOverride(const std::string& repository, const std::string& def);

}  // namespace norvak::extensions::override
