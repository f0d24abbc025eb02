// The organisation settings documents of the account-settings service as protocol-buffer
// messages: the administrator settings (versions 0 and 1) and the notification preferences.
// The schema is the reference for the documents' members; nothing reads values through it.
#pragma once

#include <string>
#include <vector>

namespace norvak::settingsschema {

// Builds the four schema files (and the rules they import) into the process's type registry;
// called once at start. The names of the files registered.
std::vector<std::string> Register();

}  // namespace norvak::settingsschema
