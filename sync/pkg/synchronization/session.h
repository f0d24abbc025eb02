// A synchronisation session: its persisted record, the live state that listings show, and
// where the session's two files lie in the engine's data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sync/pkg/synchronization/core/change.h"
#include "sync/pkg/synchronization/core/entry.h"
#include "sync/pkg/synchronization/rsync/transmission.h"
#include "sync/pkg/synchronization/session.pb.h"

namespace norvak::sync::synchronization {

using Session = ::synchronization::Session;

// The zero value is a real status (disconnected), not a default.
enum class Status : int32_t {
  Disconnected = 0,
  HaltedOnRootEmptied = 1,
  HaltedOnRootDeletion = 2,
  HaltedOnRootTypeChange = 3,
  ConnectingAlpha = 4,
  ConnectingBeta = 5,
  Watching = 6,
  Scanning = 7,
  WaitingForRescan = 8,
  Reconciling = 9,
  StagingAlpha = 10,
  StagingBeta = 11,
  Transitioning = 12,
  Saving = 13,
};

std::string Description(Status s);
std::string MarshalText(Status s);
// Unchanged on failure.
base::Error UnmarshalText(std::string_view text, Status& s);
// The enumerator's name ("WaitingForRescan").
std::string String(Status s);

struct EndpointState {
  bool connected = false;
  bool scanned = false;
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t symbolicLinks = 0;
  uint64_t totalFileSize = 0;
  std::vector<core::Problem> scanProblems;
  uint64_t excludedScanProblems = 0;
  std::vector<core::Problem> transitionProblems;
  uint64_t excludedTransitionProblems = 0;
  std::optional<rsync::ReceiverState> stagingProgress;
};

// Never persisted. Trees inside conflicts are shared and never changed, so a copy of the
// state is a deep copy of everything it owns.
struct State {
  Session session;
  Status status = Status::Disconnected;
  std::string lastError;
  uint64_t successfulCycles = 0;
  std::vector<core::Conflict> conflicts;
  uint64_t excludedConflicts = 0;
  std::optional<EndpointState> alphaState;
  std::optional<EndpointState> betaState;
};

base::Error EnsureValid(const Session* s);
base::Error EnsureValid(const State* s);

// Below the data directory's "sessions" and "archives" folders (made 0700 when missing).
base::Result<std::string> pathForSession(const std::string& identifier);
base::Result<std::string> pathForArchive(const std::string& identifier);

}  // namespace norvak::sync::synchronization
