// Opens pages in the user's default browser through the system's URL protocol handler.
#pragma once

#include <string>

#include "base/error.h"

namespace norvak::corehost::auth::browser {

// Hands the URL, unchanged and as one argument, to "%windir%\System32\rundll32"
// "url.dll,FileProtocolHandler" and waits for it. Success means the handler took the URL.
base::Error Open(const std::string& url);

}  // namespace norvak::corehost::auth::browser
