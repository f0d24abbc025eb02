// Finding the compression of an archive stream by its first bytes, and undoing it.
#pragma once

#include <string_view>

#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::archive {

enum class Compression : int { Uncompressed = 0, Bzip2 = 1, Gzip = 2, Xz = 3, Zstd = 4 };

// The kind whose magic number begins firstBytes (bzip2, gzip, xz, zstd tested in that order);
// Uncompressed when none does.
Compression DetectCompression(std::string_view firstBytes);

// A plain tar stream of archive, which may be compressed in any of the kinds above. Gzip goes
// through "unpigz" when it is on the search path (unless TAVRO_DISABLE_PIGZ is true) and xz
// always through "xz"; the others are decoded here. Closing the result stops any program it
// started and waits for it; a second close is harmless. archive is read but not closed.
base::Result<httpclient::Body> DecompressStream(httpclient::Body archive);

}  // namespace norvak::archive
