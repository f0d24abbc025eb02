// The six operations a synchronisation session drives on each of its two endpoints,
// whether the endpoint works on a folder here or is served by an agent elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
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

// A poll under way (Endpoint::PollOnLoop). Destroying it waits for its callback to have run:
// end the poll's context first.
class PollOperation {
 public:
  virtual ~PollOperation() = default;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Returns when a change deserves a new cycle or the context ends.
  virtual base::Error Poll(const base::Context& ctx) = 0;
  // Poll as a registration: fn runs once, on a worker of the event loop (or before this returns),
  // with what Poll would return, and no thread waits meanwhile. This default polls on a worker
  // of the pool, for an endpoint that cannot tell when it would return.
  virtual std::unique_ptr<PollOperation> PollOnLoop(const base::Context& ctx, std::function<void(base::Error)> fn) {
    struct pooled final : PollOperation {
      base::PoolJob job;
    };
    auto op = std::make_unique<pooled>();
    op->job = base::PoolJob("endpoint-poll", [this, ctx, fn = std::move(fn)] { fn(Poll(ctx)); });
    return op;
  }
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
