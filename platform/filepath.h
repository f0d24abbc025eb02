// Path text helpers. Host paths on this machine are Linux paths; the Windows forms are
// pure functions for data that really is a Windows path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::platform {

// The shortest equivalent host path, as Go's filepath.Clean ("" -> ".").
std::string Clean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string JoinParts(const std::vector<std::string_view>& parts);
template <typename... P>
std::string Join(const P&... parts) {
  return JoinParts({std::string_view(parts)...});
}

// All but the last element of a host path, cleaned ("x" -> ".", "/x" -> "/").
std::string Dir(std::string_view path);

// The last element of a host path ("" -> ".", "/" -> "/").
std::string Base(std::string_view path);

// The volume of a Windows path: "C:" for C:\x, "\\server\share" for a share, "\\.\c:"
// for a device path (either slash counts; the result has backslashes); "" for a relative
// or rooted path without volume.
std::string WindowsVolumeName(std::string_view path);

// Go's filepath.Clean for Windows paths: either slash is a separator, the volume is kept,
// "." and ".." are resolved; the result uses backslashes.
std::string WindowsClean(std::string_view path);
// The non-empty elements joined with backslashes, then cleaned; "" when all are empty.
std::string WindowsJoin(const std::vector<std::string>& elems);
// Go's filepath.IsAbs for Windows paths: a volume followed by a separator, or a share.
bool WindowsIsAbs(std::string_view path);

// True when path lies below root: it begins with root followed by the separator.
bool IsBelow(std::string_view path, std::string_view root, char separator);

// Creates the folder and its missing parents with the permission (before the umask), as
// Go's os.MkdirAll: success when it already is a folder; "mkdir <path>: not a directory"
// when a file stands in the way.
base::Error MkdirAll(std::string_view path, mode_t perm);

}  // namespace norvak::platform
