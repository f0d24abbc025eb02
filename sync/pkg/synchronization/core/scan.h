// The scanner: the content below a synchronisation root as a snapshot, reusing the digests
// of unchanged files from the scan cache, the ignorer's answers from the ignore cache and,
// in an accelerated scan, whole subtrees of a baseline snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/filesystem/behavior/behavior.h"
#include "sync/pkg/stream/io.h"
#include "sync/pkg/synchronization/core/cache.h"
#include "sync/pkg/synchronization/core/entry.h"
#include "sync/pkg/synchronization/core/ignore/ignore.h"
#include "sync/pkg/synchronization/core/permissions.h"

namespace norvak::sync::core {

enum class SymbolicLinkMode : int32_t { Default = 0, Ignore = 1, Portable = 2, POSIXRaw = 3 };
bool IsDefault(SymbolicLinkMode m);
bool Supported(SymbolicLinkMode m);
std::string Description(SymbolicLinkMode m);
std::string MarshalText(SymbolicLinkMode m);
base::Error UnmarshalText(std::string_view text, SymbolicLinkMode& m);

// The target, if it stays inside the root and is portable; path is the link's own path.
base::Result<std::string> NormalizeSymbolicLinkAndEnsurePortable(std::string_view path, std::string_view target);

struct ScanResult {
  Snapshot snapshot;
  std::shared_ptr<const Cache> cache;
  std::shared_ptr<const ignore::IgnoreCache> ignoreCache;  // null for a missing root
};

struct ScanOptions {
  const Snapshot* baseline = nullptr;
  // Paths known to have changed since the baseline; absent for a full scan.
  const std::vector<std::string>* recheckPaths = nullptr;
  std::shared_ptr<const Cache> cache;
  // Entries newer than the cache's, for files a transition put in place since it was made.
  const Cache* placed = nullptr;
  std::shared_ptr<const ignore::IgnoreCache> ignoreCache;
  filesystem::behavior::ProbeMode probeMode = filesystem::behavior::ProbeMode::ProbeModeProbe;
  SymbolicLinkMode symbolicLinkMode = SymbolicLinkMode::Portable;
  PermissionsMode permissionsMode = PermissionsMode::Portable;
};

extern const base::Error ErrScanCancelled;

base::Result<ScanResult> Scan(const base::Context& ctx, const std::string& root, stream::Hash& hasher,
                              const ignore::Ignorer& ignorer, const ScanOptions& options);

}  // namespace norvak::sync::core
