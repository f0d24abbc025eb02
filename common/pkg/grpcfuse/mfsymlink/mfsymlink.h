// Symbolic links stored as ordinary 1067-byte files whose text names the target, the
// format that Linux CIFS clients read with their mfsymlinks option:
// "XSym\n" "%04d\n" (target length) "<md5 hex>\n" "<target>\n", zero-padded to 1067 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/winfs/winfs.h"

namespace norvak::grpcfuse::mfsymlink {

inline constexpr size_t kFileSize = 1067;
// The longest target the format holds.
inline constexpr size_t kMaxTarget = 1024;

// "file is not a symlink".
extern const base::Error ErrNotSymlink;
// A target longer than kMaxTarget: the link is not written (the file would not read back
// as a link).
extern const base::Error ErrNameTooLong;

// The file's content for target; ErrNameTooLong when it does not fit.
base::Result<std::string> Format(std::string_view target);
// The target of a link file's content, or ErrNotSymlink.
base::Result<std::string> Parse(std::string_view content);

// Writes the link file at the host path, emptying a file that is there.
base::Error Symlink(std::string_view target, std::string_view path);
// Reads an open file as a link file; size is the file's size when the caller knows it.
base::Result<std::string> ReadLink(const platform::winfs::Handle& file, std::optional<uint64_t> size = std::nullopt);

}  // namespace norvak::grpcfuse::mfsymlink
