// Streaming a folder of this machine (or a single file) as a tar archive, written by a task of
// its own while the caller reads it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/pkg/archive/extract.h"
#include "common/pkg/archive/tar_header.h"
#include "common/pkg/archive/tar_writer.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::archive {

// The archive of source: the sub-paths of IncludeFiles (all of it when empty), without what
// ExcludePatterns exclude, names changed by RebaseNames, owners by IDMap and ChownOpts, and
// compressed as Compression says (none or gzip). A bad pattern or compression fails at once;
// whatever goes wrong while the archive is written is logged and the entry left out. Closing
// the stream early stops the walk.
base::Result<httpclient::Body> TarWithOptions(std::string_view source, TarOptions options);

// A writer that compresses into dest; its Close ends the compressed stream but not dest.
class CompressWriter {
 public:
  virtual ~CompressWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};
base::Result<std::unique_ptr<CompressWriter>> CompressStream(TarWriter::Sink dest, Compression compression);

// The header of a file as the archive writes it: permissions (mode & 0755) | 0111, whole
// seconds, no owner names, and name canonical.
base::Result<TarHeader> FileInfoHeader(std::string_view name, const struct stat& st, std::string_view link);
// A folder's name ends in "/".
std::string CanonicalTarName(std::string_view name, bool isDir);

}  // namespace norvak::archive
