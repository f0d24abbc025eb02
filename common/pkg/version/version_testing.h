// Test hook: the build switch is a constant of the build, which tests need to turn.
#pragma once

#include <string>

namespace norvak::version::testing {

// Replaces the build switch ("1": the versions file is not read); returns the old value.
std::string SetBuildSwitch(std::string value);

}  // namespace norvak::version::testing
