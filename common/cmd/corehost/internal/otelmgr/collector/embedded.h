#pragma once

#include <map>
#include <string>
#include <string_view>

namespace norvak::corehost::otelmgr::collector {

// File name → content.
const std::map<std::string, std::string_view>& EmbeddedConfigs();

}  // namespace norvak::corehost::otelmgr::collector
