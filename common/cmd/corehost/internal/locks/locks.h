// Host folders that containers use, kept from deletion while any container holds them, counted
// per container, and persisted so that the next start can release what an abnormal end left
// locked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::corehost::locks {

// Records the folder, persists the set, creates the folder when missing and prevents its deletion.
base::Error LockDirectory(const std::string& folder);
// Allows the folder's deletion again, forgets it and persists the set.
base::Error UnlockDirectory(const std::string& folder);
// Makes path the persistence file, releases the locks a previous run left in it and rewrites it.
base::Error WriteTo(const std::string& path);

// The locks held on behalf of containers.
class containersLocks {
 public:
  base::Error LockDirectory(const std::string& folder, const std::string& containerID);
  base::Error UnlockDirectories(const std::string& containerID);
  // Releases every counted folder and forgets every container.
  void UnlockAll();

 private:
  std::mutex m;
  std::map<std::string, std::vector<std::string>> foldersByContainer;
  std::map<std::string, int> counts;
};

// The process's one instance.
containersLocks& ContainersLocks();

namespace detail {
// The persisted set's content.
base::Result<std::map<std::string, bool>> parseLockedSet(std::string_view data);
// The host file server's deletion guard, replaceable by tests.
struct Platform {
  std::function<base::Error(std::string_view)> PreventDelete;
  std::function<base::Error(std::string_view)> AllowDelete;
};
void SetPlatformForTesting(Platform p);
// Forgets the set, the persistence path and every container, as in a fresh process.
void ResetForTesting();
}  // namespace detail

}  // namespace norvak::corehost::locks
