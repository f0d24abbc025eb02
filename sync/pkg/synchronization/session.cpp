/*
 * Gives each status its texts and checks sessions and their live state before they are used. The
 * checks run from the outside in: a State checks its Session, then its conflicts, then both
 * endpoint states, and a Session checks its URLs, configurations, name and labels. The first
 * failure ends the check, and each level puts its own words in front, so a message reads from the
 * outermost part to the cause. An empty error means success. The status functions share one table,
 * and the path functions share one helper that differs only by folder.
 */
#include "sync/pkg/synchronization/session.h"

#include <filesystem>

#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/identifier/identifier.h"
#include "sync/pkg/selection/selection.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/url/url.h"

namespace norvak::sync::synchronization {
namespace {

// The three texts serve different callers: name goes to String, text to MarshalText and
// UnmarshalText, and description to Description.
struct StatusName {
  Status status;
  const char* name;
  const char* text;
  const char* description;
};

// Holds a row for each of the 14 enumerators, 0 to 13. A new enumerator needs a row here too:
// without one it prints as unknown or as a bare number, and UnmarshalText cannot produce it.
constexpr StatusName kStatuses[] = {
    {Status::Disconnected, "Disconnected", "disconnected", "Disconnected"},
    {Status::HaltedOnRootEmptied, "HaltedOnRootEmptied", "halted-on-root-emptied", "Halted due to one-sided root emptying"},
    {Status::HaltedOnRootDeletion, "HaltedOnRootDeletion", "halted-on-root-deletion", "Halted due to root deletion"},
    {Status::HaltedOnRootTypeChange, "HaltedOnRootTypeChange", "halted-on-root-type-change", "Halted due to root type change"},
    {Status::ConnectingAlpha, "ConnectingAlpha", "connecting-alpha", "Connecting to alpha"},
    {Status::ConnectingBeta, "ConnectingBeta", "connecting-beta", "Connecting to beta"},
    {Status::Watching, "Watching", "watching", "Watching for changes"},
    {Status::Scanning, "Scanning", "scanning", "Scanning files"},
    {Status::WaitingForRescan, "WaitingForRescan", "waiting-for-rescan", "Waiting 5 seconds for rescan"},
    {Status::Reconciling, "Reconciling", "reconciling", "Reconciling changes"},
    {Status::StagingAlpha, "StagingAlpha", "staging-alpha", "Staging files on alpha"},
    {Status::StagingBeta, "StagingBeta", "staging-beta", "Staging files on beta"},
    {Status::Transitioning, "Transitioning", "transitioning", "Applying changes"},
    {Status::Saving, "Saving", "saving", "Saving archive"},
};

// Searches by value instead of indexing, so the order of the rows does not matter. A status with
// no row, such as 14 cast from a decoded message, gives nullptr, which callers must handle.
const StatusName* Find(Status s) {
  for (const auto& n : kStatuses)
    if (n.status == s) return &n;
  return nullptr;
}

// Only the error text is required. An empty path passes, since a problem may lie at the
// synchronization root itself.
base::Error EnsureProblemsValid(const std::vector<core::Problem>& problems, std::string_view wrapper) {
  for (const auto& p : problems) {
    if (p.error.empty())
      return base::Wrap(base::Error::New("empty or missing error message"), wrapper);
  }
  return {};
}

// Callers pass nullptr for an endpoint state that is not set, so a missing state is reported here
// as "nil state".
base::Error ensureValid(const EndpointState* s) {
  if (s == nullptr) return base::Error::New("nil state");
  if (auto err = EnsureProblemsValid(s->scanProblems, "invalid scan problem detected")) return err;
  // The excluded count stands for problems left out of the list, so it makes sense only beside a
  // list that has entries: a count of 3 with an empty list is refused.
  if (s->excludedScanProblems > 0 && s->scanProblems.empty())
    return base::Error::New("excluded scan problems reported with no scan problems reported");
  if (auto err = EnsureProblemsValid(s->transitionProblems, "invalid transition problem detected")) return err;
  if (s->excludedTransitionProblems > 0 && s->transitionProblems.empty())
    return base::Error::New("excluded transition problems reported with no transition problems reported");
  // Compares file counts only: 5 received of 4 expected fails, while 4 of 4 passes. Sizes are not
  // compared, and an endpoint that is not staging has no progress to check.
  if (s->stagingProgress && s->stagingProgress->receivedfiles() > s->stagingProgress->expectedfiles())
    return base::Wrap(base::Error::New("too many files received"), "invalid staging progress");
  return {};
}

// url::EnsureValid accepts forwarding URLs as well, hence the second test on the kind. It also
// refuses null, so u can be dereferenced after it.
base::Error EnsureEndpointURL(const url::URL* u, std::string_view side) {
  if (auto err = url::EnsureValid(u)) return base::Wrap(err, "invalid " + std::string(side) + " URL");
  if (u->kind() != ::url::Synchronization)
    return base::Error::New(std::string(side) + " URL is not a synchronization URL");
  return {};
}

// Only the folder is made when missing; the file named by the identifier may not exist yet. For
// "sessions" and "x" the result ends in sessions/x.
base::Result<std::string> PathIn(const char* folder, const std::string& identifier) {
  auto dir = filesystem::Syncwright(true, {folder});
  if (!dir.ok())
    return base::Wrap(dir.error(), std::string("unable to compute/create ") + folder + " directory");
  return (std::filesystem::path(*dir) / identifier).string();
}

}  // namespace

std::string Description(Status s) {
  auto n = Find(s);
  return n ? n->description : "Unknown";
}

std::string MarshalText(Status s) {
  auto n = Find(s);
  return n ? n->text : "unknown";
}

// Falls back to the decimal value, "14" for a status of 14, so that a log still tells which
// unknown status it was.
std::string String(Status s) {
  auto n = Find(s);
  return n ? n->name : std::to_string(static_cast<int32_t>(s));
}

// The match is exact and case-sensitive: "watching" is accepted, "Watching" is not. MarshalText's
// fallback "unknown" has no row, so it does not convert back. The output is written only on a
// match.
base::Error UnmarshalText(std::string_view text, Status& s) {
  for (const auto& n : kStatuses) {
    if (text == n.text) {
      s = n.status;
      return {};
    }
  }
  return base::Error::New("unknown synchronization status: " + std::string(text));
}

// The order of the checks decides which message a session with several faults gets.
base::Error EnsureValid(const Session* s) {
  if (s == nullptr) return base::Error::New("nil session");
  if (!identifier::IsValid(s->identifier())) return base::Error::New("invalid session identifier");
  if (!Supported(static_cast<Version>(s->version())))
    return base::Error::New("unknown or unsupported session version");
  if (!s->has_creationtime()) return base::Error::New("missing creation time");
  // A protobuf getter returns a default message for an unset field, so presence is turned into a
  // null pointer here. Otherwise a missing URL would be judged as an empty one.
  if (auto err = EnsureEndpointURL(s->has_alpha() ? &s->alpha() : nullptr, "alpha")) return err;
  if (auto err = EnsureEndpointURL(s->has_beta() ? &s->beta() : nullptr, "beta")) return err;
  if (auto err = synchronization::EnsureValid(s->has_configuration() ? &s->configuration() : nullptr, false))
    return base::Wrap(err, "invalid configuration");
  // The endpoint-specific configurations must be present even when they set nothing; true marks
  // them as such, where the session's own configuration passes false.
  if (auto err = synchronization::EnsureValid(s->has_configurationalpha() ? &s->configurationalpha() : nullptr, true))
    return base::Wrap(err, "invalid alpha-specific configuration");
  if (auto err = synchronization::EnsureValid(s->has_configurationbeta() ? &s->configurationbeta() : nullptr, true))
    return base::Wrap(err, "invalid beta-specific configuration");
  if (auto err = selection::EnsureNameValid(s->name())) return base::Wrap(err, "invalid session name");
  // Protobuf maps have no fixed order, so with several bad labels the one reported can vary.
  for (const auto& [key, value] : s->labels()) {
    if (auto err = selection::EnsureLabelKeyValid(key)) return base::Wrap(err, "invalid label key");
    if (auto err = selection::EnsureLabelValueValid(value)) return base::Wrap(err, "invalid label value");
  }
  return {};
}

// Both endpoint states must be set, even for a disconnected session. The status is not checked, so
// a value without a name still passes.
base::Error EnsureValid(const State* s) {
  if (s == nullptr) return base::Error::New("nil state");
  if (auto err = EnsureValid(&s->session)) return base::Wrap(err, "invalid session");
  for (const auto& c : s->conflicts)
    if (auto err = core::EnsureValid(&c)) return base::Wrap(err, "invalid conflict detected");
  if (s->excludedConflicts > 0 && s->conflicts.empty())
    return base::Error::New("excluded conflicts reported with no conflicts reported");
  if (auto err = ensureValid(s->alphaState ? &*s->alphaState : nullptr))
    return base::Wrap(err, "invalid alpha endpoint state");
  if (auto err = ensureValid(s->betaState ? &*s->betaState : nullptr))
    return base::Wrap(err, "invalid beta endpoint state");
  return {};
}

base::Result<std::string> pathForSession(const std::string& identifier) { return PathIn("sessions", identifier); }
base::Result<std::string> pathForArchive(const std::string& identifier) { return PathIn("archives", identifier); }

}  // namespace norvak::sync::synchronization
