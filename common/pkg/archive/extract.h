// Extracting tar archives onto the local file system, and copying archive content to a
// destination path as the engine's copy command does.
//
// Nothing an archive holds is ever written outside the destination: every path is opened
// beneath it with the kernel's checks, so ".." steps and links, those in the archive and those
// already on disk, cannot lead out of it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/archive/compression.h"
#include "common/pkg/archive/idtools.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::archive {

enum class WhiteoutFormat : int { AUFS = 0, Overlay = 1 };

struct TarOptions {
  std::vector<std::string> IncludeFiles;     // archive creation only
  std::vector<std::string> ExcludePatterns;  // extraction: entries whose cleaned name begins with one are skipped
  archive::Compression Compression = Compression::Uncompressed;  // archive creation only
  bool NoLchown = false;                     // ownership is never changed by extraction here
  IdentityMapping IDMap;                     // entry owners are mapped through it
  std::optional<Identity> ChownOpts;
  bool IncludeSourceDir = false;             // archive creation only
  archive::WhiteoutFormat WhiteoutFormat = WhiteoutFormat::AUFS;
  // Refuse to replace a directory with a non-directory or the reverse.
  bool NoOverwriteDirNonDir = false;
  std::map<std::string, std::string> RebaseNames;  // archive creation only
  bool InUserNS = false;                      // device nodes are skipped
  bool BestEffortXattrs = false;              // extended attributes are not written here
};

// An entry that would land outside the extraction root. Extraction errors of this kind are
// told apart from input and output failures with IsBreakoutError.
bool IsBreakoutError(const base::Error& err);

// Extracts a possibly compressed archive below dest; options may be null. A null archive
// fails with "Empty archive".
base::Error Untar(httpclient::Body archive, std::string_view dest, const TarOptions* options);
// Extracts an uncompressed tar stream below dest.
base::Error Unpack(httpclient::ReadCloser& decompressedArchive, std::string_view dest, const TarOptions& options);

// What is known about one side of a copy.
struct CopyInfo {
  std::string Path;
  bool Exists = false;
  bool IsDir = false;
  // The name the source's top entry carries in the archive when it differs from the base name
  // of Path; empty otherwise.
  std::string RebaseName;
};

inline const base::Error ErrNotDirectory = base::Error::New("not a directory");
inline const base::Error ErrDirNotExists = base::Error::New("no such directory");
inline const base::Error ErrCannotCopyDir = base::Error::New("cannot copy directory");

// Copies content, a tar stream (possibly compressed) of the source that srcInfo describes, to
// dstPath: a destination that is an existing directory receives the content inside it, one
// that does not exist yet takes the name of the copied entry.
base::Error CopyTo(httpclient::Body content, const CopyInfo& srcInfo, std::string_view dstPath);
// The destination need not exist, but its parent must. Links at the destination are followed.
base::Result<CopyInfo> CopyInfoDestinationPath(std::string_view path);
// The folder to extract into and the (possibly rebased) archive to extract there.
base::Result<std::pair<std::string, httpclient::Body>> PrepareArchiveCopy(httpclient::Body content,
                                                                          const CopyInfo& srcInfo,
                                                                          const CopyInfo& dstInfo);
// The archive with the first occurrence of oldBase in each name (and hard link target) replaced
// by newBase; written by a task of its own while the result is read. An oldBase of a lone
// separator puts newBase in front of every name.
httpclient::Body RebaseArchiveEntries(httpclient::Body content, std::string oldBase, std::string newBase);
// The directory and the base name of path; a trailing "." is kept as the base name.
std::pair<std::string, std::string> SplitPathDirEntry(std::string_view path);

}  // namespace norvak::archive
