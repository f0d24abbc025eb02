// Change notifications for whole host directory trees, with inotify-style masks on Windows
// paths. On this machine the drives folder is watched with inotify, one watch per directory
// of each tree, and event names are turned back into Windows paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace norvak::grpcfuse::volume {

inline constexpr uint32_t FS_MODIFY = 0x2, FS_ATTRIB = 0x4, FS_MOVED_FROM = 0x40, FS_MOVED_TO = 0x80,
                          FS_CREATE = 0x100, FS_DELETE = 0x200, FS_Q_OVERFLOW = 0x4000;

struct OSEvent {
  uint32_t Mask = 0;
  uint32_t Cookie = 0;
  std::string Name;  // Windows path
  // "Name = %s, Mask = %x (%s), Cookie = %x"
  std::string String() const;
};

class OSWatcher {
 public:
  virtual ~OSWatcher() = default;
  // Watches a directory tree (a file path watches only that file's changes).
  virtual base::Error AddWatch(const std::string& path) = 0;
  virtual base::Error RemoveWatch(const std::string& path) = 0;
  // Closed when the watcher closes.
  virtual base::Channel<OSEvent>& Event() = 0;
  // Whether the notifier leaves out this process's own changes by itself.
  virtual bool IgnoringOwnEvents() const = 0;
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<OSWatcher>> NewOSWatcher();

}  // namespace norvak::grpcfuse::volume
