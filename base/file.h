// Reading a whole file, as Go's os.ReadFile does, for the many callers that would otherwise each
// write their own open/read/EINTR loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::base {

// The file's bytes. Errors are PathErrors ("open"/"read" and the path), so IsNotExist tells a
// missing file apart.
Result<std::string> ReadFile(std::string_view path);

// As ReadFile, but a file longer than limit bytes is an error rather than read into memory.
Result<std::string> ReadFileLimited(std::string_view path, size_t limit);

// As ReadFileLimited, for name in the open folder dir, whose path dirPath is what errors show. A
// caller reading many files of one folder spares the kernel the walk of the folder's path for each.
Result<std::string> ReadFileAt(int dir, std::string_view dirPath, std::string_view name, size_t limit = SIZE_MAX);

// Hands the file to each in blocks, in order; the first error each returns ends the read and is
// returned.
Error ReadFileBlocks(std::string_view path, const std::function<Error(std::string_view block)>& each);

}  // namespace norvak::base
