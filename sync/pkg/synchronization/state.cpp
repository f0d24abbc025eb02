/*
 * Copies a session's live state into its protobuf message and back, field by field. The State
 * functions hand each endpoint to the EndpointState overloads, which pass their problem lists to a
 * pair of helpers. Optional parts travel by presence: an unset one leaves its message field unset
 * and comes back unset. Nothing is validated in either direction, and a field added to the structs
 * must be added to both directions or it is lost on the way.
 */
#include "sync/pkg/synchronization/state.h"

#include "sync/pkg/synchronization/core/conflict.pb.h"

namespace norvak::sync::synchronization {
namespace {

// Appends without clearing, so the target list has to start empty.
void ProblemsToProto(const std::vector<core::Problem>& in,
                     google::protobuf::RepeatedPtrField<::core::Problem>& out) {
  for (const auto& p : in) {
    auto* m = out.Add();
    m->set_path(p.path);
    m->set_error(p.error);
  }
}

std::vector<core::Problem> ProblemsFromProto(const google::protobuf::RepeatedPtrField<::core::Problem>& in) {
  std::vector<core::Problem> out;
  for (const auto& p : in) out.push_back({p.path(), p.error()});
  return out;
}

void ToProto(const EndpointState& s, ::synchronization::EndpointState& p) {
  p.set_connected(s.connected);
  p.set_scanned(s.scanned);
  p.set_directories(s.directories);
  p.set_files(s.files);
  p.set_symboliclinks(s.symbolicLinks);
  p.set_totalfilesize(s.totalFileSize);
  ProblemsToProto(s.scanProblems, *p.mutable_scanproblems());
  p.set_excludedscanproblems(s.excludedScanProblems);
  ProblemsToProto(s.transitionProblems, *p.mutable_transitionproblems());
  p.set_excludedtransitionproblems(s.excludedTransitionProblems);
  // Touching the mutable field would make it present, so it is reached only when there is progress
  // to copy.
  if (s.stagingProgress) *p.mutable_stagingprogress() = *s.stagingProgress;
}

EndpointState FromProto(const ::synchronization::EndpointState& p) {
  EndpointState s;
  s.connected = p.connected();
  s.scanned = p.scanned();
  s.directories = p.directories();
  s.files = p.files();
  s.symbolicLinks = p.symboliclinks();
  s.totalFileSize = p.totalfilesize();
  s.scanProblems = ProblemsFromProto(p.scanproblems());
  s.excludedScanProblems = p.excludedscanproblems();
  s.transitionProblems = ProblemsFromProto(p.transitionproblems());
  s.excludedTransitionProblems = p.excludedtransitionproblems();
  if (p.has_stagingprogress()) s.stagingProgress = p.stagingprogress();
  return s;
}

}  // namespace

// Expects a fresh message: conflicts are appended, and an endpoint state that is not set here
// would not clear one already in p.
void ToProto(const State& s, ::synchronization::State& p) {
  *p.mutable_session() = s.session;
  // Converts by number, so both enumerations must keep the same values.
  p.set_status(static_cast<::synchronization::Status>(s.status));
  p.set_lasterror(s.lastError);
  p.set_successfulcycles(s.successfulCycles);
  for (const auto& c : s.conflicts) core::ToProto(c, *p.add_conflicts());
  p.set_excludedconflicts(s.excludedConflicts);
  if (s.alphaState) ToProto(*s.alphaState, *p.mutable_alphastate());
  if (s.betaState) ToProto(*s.betaState, *p.mutable_betastate());
}

State FromProto(const ::synchronization::State& p) {
  State s;
  s.session = p.session();
  // A number without an enumerator is kept as it came; the text functions then show it as unknown.
  s.status = static_cast<Status>(p.status());
  s.lastError = p.lasterror();
  s.successfulCycles = p.successfulcycles();
  for (const auto& c : p.conflicts()) s.conflicts.push_back(core::FromProto(c));
  s.excludedConflicts = p.excludedconflicts();
  if (p.has_alphastate()) s.alphaState = FromProto(p.alphastate());
  if (p.has_betastate()) s.betaState = FromProto(p.betastate());
  return s;
}

}  // namespace norvak::sync::synchronization
