// The six operations a synchronisation session drives on each of its two endpoints,
// whether the endpoint works on a folder here or is served by an agent elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/synchronization/core/change.h"
#include "sync/pkg/synchronization/core/entry.h"
#include "sync/pkg/synchronization/rsync/transmission.h"

namespace norvak::sync::endpoint {

struct ScanResult {
  core::Snapshot snapshot;
  base::Error error;
  // With an error: whether a retry soon can succeed.
  bool tryAgain = false;
};

struct StageResult {
  std::vector<std::string> paths;  // the paths that still need a transfer
  std::vector<rsync::Signature> signatures;
  std::unique_ptr<rsync::Receiver> receiver;  // null when nothing needs a transfer
};

struct TransitionResult {
  std::vector<core::EntryPtr> results;  // one per change, in order
  std::vector<core::Problem> problems;
  bool stagerMissingFiles = false;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Returns when a change deserves a new cycle or the context ends.
  virtual base::Error Poll(const base::Context& ctx) = 0;
  virtual ScanResult Scan(const base::Context& ctx, const core::EntryPtr& ancestor, bool full) = 0;
  virtual base::Error Shutdown() = 0;
  virtual base::Result<StageResult> Stage(const std::vector<std::string>& paths,
                                          const std::vector<std::string>& digests) = 0;
  virtual base::Error Supply(const std::vector<std::string>& paths, const std::vector<rsync::Signature>& signatures,
                             rsync::Receiver& receiver) = 0;
  virtual base::Result<TransitionResult> Transition(const base::Context& ctx,
                                                    const std::vector<core::Change>& changes) = 0;
};

}  // namespace norvak::sync::endpoint
