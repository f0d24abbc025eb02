// Moving files aside and back, and removing them with retries (factory reset, uninstall).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::corehost::app {

// Puts back what a backup moved aside.
using RestoreFunc = std::function<base::Error()>;

// The pause after each failed attempt of repeat.
inline constexpr std::chrono::milliseconds kRetryWait{1000};

// Tries action up to 4 times, waiting `wait` after each failure; the last failure is returned,
// at once when ctx ends during a wait.
base::Error repeat(const base::Context& ctx, std::string_view description, const std::function<base::Error()>& action,
                   std::chrono::milliseconds wait = kRetryWait);

// Removes each path with everything below it, with retries; every path is tried.
base::Error removeFiles(const base::Context& ctx, const std::vector<std::string>& paths, std::chrono::milliseconds wait = kRetryWait);

// Records the items a reset has moved aside, so that a later start can put them back if the
// process ends before the reset did. An empty path keeps no record.
class BackupJournal {
 public:
  struct Entry {
    std::string path;    // where the item belongs
    std::string backup;  // the temporary folder that holds it under its base name
  };
  explicit BackupJournal(std::string path) : path_(std::move(path)) {}
  base::Error Add(const Entry& e);
  base::Error Remove(const std::string& path);
  static base::Result<std::vector<Entry>> Read(const std::string& journalPath);
  static base::Error Write(const std::string& journalPath, const std::vector<Entry>& entries);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Moves one item aside into a new temporary folder beside it (same file system, so the move is
// a rename). Returns no restore action when the path does not exist. *backupFolder receives
// the temporary folder when the item was moved.
base::Result<RestoreFunc> backupSingleData(const base::Context& ctx, const std::string& path, BackupJournal& journal,
                                           std::string* backupFolder = nullptr,
                                           std::chrono::milliseconds wait = kRetryWait);

// Moves every item aside; the restore action puts back those that were moved, in order.
// *backupFolders receives the temporary folders made.
struct BackupResult {
  RestoreFunc restore;
  base::Error err;
};
BackupResult backupData(const base::Context& ctx, const std::vector<std::string>& paths, BackupJournal& journal,
                        std::vector<std::string>* backupFolders = nullptr,
                        std::chrono::milliseconds wait = kRetryWait);

// Moves a tree by copying it and then removing the source (a move across volumes).
base::Error rename(const std::string& src, const std::string& dst);
// Copies one file-system entry: a folder (created only), a symbolic link or a file, keeping
// modes and times.
base::Error copy(const std::string& src, const std::string& dst);

// The names in a folder, sorted, without "." and "..".
base::Result<std::vector<std::string>> readDirNames(const std::string& folder);

// An ordinary rename, else the copying rename.
base::Error moveItem(const std::string& src, const std::string& dst);

// Puts back what a reset that did not end (the process died) left moved aside, as its journal
// records it. Call once at start-up, before the settings are read. No journal: nothing to do.
// An item whose place is taken meanwhile stays aside (and recorded): nothing is lost.
base::Error RecoverInterruptedReset(const std::string& journalPath);

}  // namespace norvak::corehost::app
