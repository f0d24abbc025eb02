// The host's Git: in the default WSL distribution, as Git for Windows, or on the search path.
#pragma once

#include <string>

#include "base/context.h"

namespace norvak::worktable::git {

// Whether a Git can be found; each probe that fails logs why and answers false.
bool IsPresent(const base::Context& ctx);
// The program that answers credential questions, chosen afresh for each: Git for Windows when
// no default distribution runs and it is installed, otherwise "git" from the search path.
std::string CredentialProgram(const base::Context& ctx);
// Git for Windows' program from its installation's registry key, or "" when not installed.
std::string GitForWindows();

}  // namespace norvak::worktable::git
