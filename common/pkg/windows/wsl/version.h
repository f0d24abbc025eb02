// The version texts WSL prints: "<label> 2.1.5.0" for WSL, "<label> 5.15.133.1-1" for its
// kernel; the label may be in any language.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::windows::wsl {

// Four numbers joined by dots.
base::Result<std::string> ParseWSLVersion(std::string_view line);
// Three numbers joined by dots (a fourth part and any suffix are dropped).
base::Result<std::string> ParseKernelVersion(std::string_view line);

}  // namespace norvak::windows::wsl
