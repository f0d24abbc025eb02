// The text form of the kernel's mount tables, shared by every reader of them: the lines as Go's
// line scanner hands them out, and the octal escapes the kernel writes into paths.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::mountinfo {

// A line with its line feed may take this many bytes; a longer one ends the reading.
inline constexpr size_t kMaxLine = 64 * 1024;

// Called with each line (without its line feed, or a carriage return before it); setting
// `stop` ends the reading after it, a returned error ends it with that error.
using LineFunc = std::function<base::Error(std::string_view line, bool& stop)>;

// Hands every line of in to fn, the last one also without a line feed. A line longer than
// kMaxLine fails with "bufio.Scanner: token too long"; a failing stream fails too.
base::Error ScanLines(std::istream& in, const LineFunc& fn);

// Undoes the kernel's escapes in a field: a backslash and three octal digits stand for the
// byte of that value (a blank, a tab, a line feed or a backslash of a path). Fails with
// "bad escape sequence %q: too short" when fewer than three characters follow a backslash,
// "bad escape sequence %q: not a digit" when one of them is no octal digit.
base::Result<std::string> Unescape(std::string_view field);

}  // namespace norvak::mountinfo
