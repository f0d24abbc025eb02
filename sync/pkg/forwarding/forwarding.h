// Forwarding endpoint addresses: a protocol, a colon and an address.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace norvak::sync::forwarding {

// Splits at the first ":" into protocol and address.
base::Result<std::pair<std::string, std::string>> Parse(std::string_view url);

}  // namespace norvak::sync::forwarding
