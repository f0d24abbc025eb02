// The file-change watcher of one folder of a container: its listing first, then batches of
// the entries that changed, each as it is now or gone. Bursts are gathered into one batch and,
// while the consumer is behind, folded into the batch that waits for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "osmason/pkg/common/container-filesystem/datastructures/datastructures.h"

namespace norvak::osmason::common::containerfs::watcher {

using datastructures::FileInfo;
// Paths relative to the container's root ("/etc/hosts") to the entry, or none when gone.
using Batch = std::map<std::string, std::optional<FileInfo>>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual base::Channel<Batch>& Events() = 0;
  virtual base::Channel<base::Error>& Errors() = 0;
  // Ends the watch; the watcher's tasks end with it, even with an error no one takes.
  virtual base::Error Stop() = 0;
};

// Opens the watched folder (a descriptor, or -1 with errno set).
using FolderOpener = std::function<int()>;

// Watches path, a folder under a container's root (/proc/<pid>/root/...). open, when given,
// opens that folder beneath the container's root and is what is watched and read: the path
// then only names the entries. The folder is opened afresh for each read rather than held,
// since a held folder is never reported deleted.
base::Result<std::unique_ptr<Watcher>> NewWatcher(const std::string& path, FolderOpener open = nullptr);

// The batch as the stream sends it: path keys in byte order, null for a gone entry.
std::string BatchJSON(const Batch& b);

}  // namespace norvak::osmason::common::containerfs::watcher
