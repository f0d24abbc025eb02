// What the local endpoint sees of file-system watching: the two watcher interfaces, the
// two errors that end a watch, whether recursive watching works here, and the watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::sync::filesystem::watching {

// Events were lost: the consumer must rescan.
extern const base::Error ErrWatchInternalOverflow;
extern const base::Error ErrWatchTerminated;

// One terminal error, then nothing; events are paths relative to the root ("" for the root).
class RecursiveWatcher {
 public:
  virtual ~RecursiveWatcher() = default;
  virtual base::Channel<base::Error>& Errors() = 0;
  virtual base::Channel<std::string>& Events() = 0;
  virtual base::Error Terminate() = 0;
};

// Events are full paths of changed entries (or of a watched directory itself).
class NonRecursiveWatcher {
 public:
  virtual ~NonRecursiveWatcher() = default;
  virtual base::Channel<base::Error>& Errors() = 0;
  virtual base::Channel<std::string>& Events() = 0;
  virtual base::Error Terminate() = 0;
  virtual void Unwatch(const std::string& path) = 0;
  virtual void Watch(const std::string& path) = 0;
};

// At most this many directories are watched; the least recently watched go first.
inline constexpr size_t kNonRecursiveWatchLimit = 50;
base::Result<std::unique_ptr<NonRecursiveWatcher>> NewNonRecursiveWatcher();

// The agent decides once, at its first call, whether fanotify may serve (in the system's
// VM or a sidecar, kernel 5.1 or later, CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH, and a
// successful fanotify_init). The host always watches recursively.
bool RecursiveWatchingSupported();

// The recursive watcher of this side: fanotify in the agent, the parent-watching tree
// watcher on the host.
base::Result<std::unique_ptr<RecursiveWatcher>> NewRecursiveWatcher(const std::string& target);

// Tests stand a scripted watcher in for the side's own (a kernel queue overflow cannot be
// produced on demand while a consumer drains it); an empty function restores the side's.
using RecursiveWatcherFactory = std::function<base::Result<std::unique_ptr<RecursiveWatcher>>(const std::string&)>;
void SetRecursiveWatcherFactoryForTests(RecursiveWatcherFactory factory);

// The fanotify watcher on an explicit mount point and watched path (the agent's
// NewRecursiveWatcher picks both from its environment).
base::Result<std::unique_ptr<RecursiveWatcher>> NewFanotifyWatcher(const std::string& mountPoint,
                                                                   const std::string& watchedPath);
// The agent's choice of mount point and watched path for a target.
struct FanotifyPlacement {
  std::string mountPoint;
  std::string watchedPath;
};
base::Result<FanotifyPlacement> FanotifyPlacementFor(const std::string& target, bool sidecar, bool vm);

// The host's recursive watcher: the target's parent is watched, its identity checked every
// identityCheckInterval, and a change of it ends the watch.
base::Result<std::unique_ptr<RecursiveWatcher>> NewTreeWatcher(const std::string& target,
                                                               base::Duration identityCheckInterval);

// A kernel release text ("6.6.87.2-xyz") as major and minor.
base::Result<std::pair<uint64_t, uint64_t>> ParseVersion(std::string_view release);
base::Result<std::pair<uint64_t, uint64_t>> Version();
base::Result<uint32_t> Capabilities();

// One fanotify record with FAN_REPORT_FID, decoded without touching the system.
struct FanotifyRecord {
  uint32_t eventLength = 0;
  uint64_t mask = 0;
  uint8_t infoType = 0;
  uint32_t handleBytes = 0;
  int32_t handleType = 0;
  std::span<const uint8_t> handle;
};
inline constexpr uint64_t kFanQueueOverflow = 0x4000;
// The record at the front of data; an overflow record yields ErrWatchInternalOverflow.
base::Result<FanotifyRecord> DecodeFanotifyRecord(std::span<const uint8_t> data);

}  // namespace norvak::sync::filesystem::watching
