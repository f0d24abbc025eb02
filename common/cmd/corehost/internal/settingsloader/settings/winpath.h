// Lexical rules of Windows paths (Go's path/filepath on Windows), as pure functions: the settings
// carry Windows paths whatever host this runs on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvak::corehost::settings::winpath {

// "C:" for a drive path, "\\host\share" for a network share (either slash), else "".
std::string_view VolumeName(std::string_view path);
// Slashes read as separators, repeated separators and "." removed, ".." resolved; backslashes out.
std::string Clean(std::string_view path);
// The non-empty elements joined with backslashes, then cleaned; "" when all are empty.
std::string Join(const std::vector<std::string>& elems);

}  // namespace norvak::corehost::settings::winpath
