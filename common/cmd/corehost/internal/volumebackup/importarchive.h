// What an archive imported into a volume may put there. The helper that unpacks it runs as
// root in the engine, so the archive is first read here and written again with only what a
// volume may hold: no device nodes, no set-user or set-group ID files, no names that climb out
// with "..", and no links that lead out of the volume, however other links of the archive
// lie on their way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::volumebackup {

// Reads the tar archive at in (plain or compressed by any of the helper's programs) whole, then
// writes the entries that may land in a volume to out as a plain tar archive, each below the
// folder (none: as they are). Answers what was left out, one line per entry ("dev/sda: a device
// node"); a damaged or unreadable archive is an error, and then out holds a part or nothing.
// out is written with no SIGPIPE and left open.
base::Result<std::vector<std::string>> CleanImportArchive(const std::string& in, int out, std::string_view folder);

// Writes the entries below folder of a container's exported file system (in, read to its end)
// to the tar archive out, named below the folder CleanImportArchive takes for a volume's files,
// so that it judges them as an archive's; a hard link to an entry elsewhere is left out. Nothing
// else is judged here. An export that holds no such folder is an error.
base::Error ExtractExportedFolder(httpclient::ReadCloser& in, std::string_view folder, const std::string& out);

}  // namespace norvak::corehost::volumebackup
