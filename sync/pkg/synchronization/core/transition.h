// Carrying a list of changes out on disk below a synchronisation root. Nothing is removed
// or replaced before it has been checked against what the last scan recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/synchronization/core/cache.h"
#include "sync/pkg/synchronization/core/change.h"
#include "sync/pkg/synchronization/core/scan.h"

namespace norvak::sync::core {

// Where the staged content of a path and digest lies.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::string> Provide(const std::string& path, std::string_view digest) = 0;
};

// Reported in place of the system's "already exists" (which stays reachable as its cause).
extern const base::Error ErrCaseConflictsOrExists;

struct TransitionOptions {
  SymbolicLinkMode symbolicLinkMode = SymbolicLinkMode::Portable;
  filesystem::Mode defaultFileMode = 0644;
  filesystem::Mode defaultDirectoryMode = 0755;
  std::optional<filesystem::OwnershipSpecification> defaultOwnership;
  bool recomposeUnicode = false;
};

struct TransitionResult {
  std::vector<EntryPtr> results;  // one per change, in order
  std::vector<Problem> problems;
  bool providerMissingFiles = false;
  // What a scan's cache would hold for each file moved into place from staging: its content
  // was hashed as it was staged, so the next scan need not read it again.
  Cache placed;
};

TransitionResult Transition(const base::Context& ctx, const std::string& root, const std::vector<Change>& changes,
                            const Cache& cache, const TransitionOptions& options, Provider& provider);

struct StagingDependencies {
  std::vector<std::string> paths;
  std::vector<std::string> digests;
};
StagingDependencies TransitionDependencies(const std::vector<Change>& changes);

}  // namespace norvak::sync::core
