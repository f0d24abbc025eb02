// Test hooks: a test binary runs many cases in one process, while the mode and the values
// computed once are meant to be set once per process.
#pragma once

#include <string>

namespace norvak::paths::testing {

// Forgets the mode and everything computed once, as in a fresh process.
void Reset();
// Replaces the development root found at start-up.
void SetDevelopmentRoot(std::string root);

}  // namespace norvak::paths::testing
