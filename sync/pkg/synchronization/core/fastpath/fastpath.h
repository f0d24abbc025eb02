// Relative paths inside a synchronisation root: their order and their parts, without
// copying the text.
#pragma once

#include <string>
#include <string_view>

namespace norvak::sync::core::fastpath {

// A directory comes directly before its own contents (a/b before a.b).
bool Less(std::string_view first, std::string_view second);
// "" for the root, else the path and "/".
std::string Joinable(std::string_view path);
std::string_view Dir(std::string_view path);
std::string_view Base(std::string_view path);

}  // namespace norvak::sync::core::fastpath
