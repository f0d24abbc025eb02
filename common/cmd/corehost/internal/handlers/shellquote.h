// Quoting for the POSIX shell, for the command lines that run inside a WSL distribution.
#pragma once

#include <string>
#include <string_view>

namespace norvak::corehost::handlers {

// The text in single quotes, each embedded single quote written as '\'': the shell reads it back
// literally.
std::string ShellQuote(std::string_view s);

}  // namespace norvak::corehost::handlers
