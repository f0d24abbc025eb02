// The service control manager's stand-in: the services are the sub-keys of
// HKLM\SYSTEM\CurrentControlSet\Services in the registry stand-in, where Windows keeps them;
// a Win32 service is one whose Type holds 0x10 (own process) or 0x20 (shared process).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::platform {

inline constexpr std::string_view kServicesKey = R"(SYSTEM\CurrentControlSet\Services)";

// The names of the Win32 services in every state; none when the key is missing.
base::Result<std::vector<std::string>> ListWin32Services();

}  // namespace norvak::platform
