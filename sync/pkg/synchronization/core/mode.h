// Synchronisation modes and the reconciler that applies them to the ancestor and the two
// endpoint trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/pkg/synchronization/core/change.h"

namespace norvak::sync::core {

enum class SynchronizationMode : int32_t {
  Default = 0,
  TwoWaySafe = 1,
  TwoWayResolved = 2,
  OneWaySafe = 3,
  OneWayReplica = 4,
};

bool IsDefault(SynchronizationMode m);
bool Supported(SynchronizationMode m);
std::string Description(SynchronizationMode m);
std::string MarshalText(SynchronizationMode m);
base::Error UnmarshalText(std::string_view text, SynchronizationMode& m);

struct Reconciliation {
  std::vector<Change> ancestorChanges;  // only path and new_ are set
  std::vector<Change> alphaChanges;
  std::vector<Change> betaChanges;
  std::vector<Conflict> conflicts;
};

// Never fails; a mode outside the supported four is a programming error.
Reconciliation Reconcile(const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta,
                         SynchronizationMode mode);

}  // namespace norvak::sync::core
