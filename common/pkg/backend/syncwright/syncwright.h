// Synchronised file shares as the backend API shows them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::syncwright {

struct FileShareCreateRequest {
  // Written even when empty, while empty labels drop their key: a request for "/src" without
  // labels encodes as {"hostPath":"/src"}.
  std::string HostPath{};
  std::map<std::string, std::string> Labels{};
  bool operator==(const syncwright::FileShareCreateRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareCreateRequest, (), (HostPath, Labels))
NORVAK_TAGS(FileShareCreateRequest, {"HostPath", R"(json:"hostPath")"}, {"Labels", R"(json:"labels,omitempty")"})

struct FileShareCreateResponse {
  // The key has no omitempty, so an empty id is still written as "fileShareID":"".
  std::string FileShareID{};
  bool operator==(const syncwright::FileShareCreateResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareCreateResponse, (), (FileShareID))
NORVAK_TAGS(FileShareCreateResponse, {"FileShareID", R"(json:"fileShareID")"})

struct ComposeConfig {
  // False drops the key, so a default record encodes as {}.
  bool ManageBindMounts{};
  bool operator==(const syncwright::ComposeConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComposeConfig, (), (ManageBindMounts))
NORVAK_TAGS(ComposeConfig, {"ManageBindMounts", R"(json:"manageBindMounts,omitempty")"})

struct FileSharesConfig {
  bool Active{};
  // Written even when nothing in it is set, so a default config encodes as {"compose":{}}.
  ComposeConfig Compose{};
  bool operator==(const syncwright::FileSharesConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileSharesConfig, (), (Active, Compose))
NORVAK_TAGS(FileSharesConfig, {"Active", R"(json:"active,omitempty")"}, {"Compose", R"(json:"compose")"})

struct Compression {
  // Kept as free text: the struct holds no list of accepted names, and an empty one is still
  // written.
  std::string Algorithm{};
  bool operator==(const syncwright::Compression&) const = default;
};
BOOST_DESCRIBE_STRUCT(Compression, (), (Algorithm))
NORVAK_TAGS(Compression, {"Algorithm", R"(json:"algorithm")"})

struct Ignore {
  // No omitempty here, so an empty list is written as [] and the key stays. Order counts in the
  // comparison: the same paths in another order make a different Ignore.
  std::vector<std::string> Paths{};
  std::string Syntax{};
  bool Vcs{};
  bool operator==(const syncwright::Ignore&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ignore, (), (Paths, Syntax, Vcs))
NORVAK_TAGS(Ignore, {"Paths", R"(json:"paths")"}, {"Syntax", R"(json:"syntax")"}, {"Vcs", R"(json:"vcs")"})

struct Permissions {
  // The modes are text, not numbers, so nothing here parses them or checks their range. Every
  // field of this struct is written, even when empty.
  std::string DefaultDirectoryMode{};
  std::string DefaultFileMode{};
  std::string DefaultGroup{};
  std::string DefaultOwner{};
  std::string Mode{};
  bool operator==(const syncwright::Permissions&) const = default;
};
BOOST_DESCRIBE_STRUCT(Permissions, (), (DefaultDirectoryMode, DefaultFileMode, DefaultGroup, DefaultOwner, Mode))
NORVAK_TAGS(Permissions, {"DefaultDirectoryMode", R"(json:"defaultDirectoryMode")"}, {"DefaultFileMode", R"(json:"defaultFileMode")"}, {"DefaultGroup", R"(json:"defaultGroup")"}, {"DefaultOwner", R"(json:"defaultOwner")"}, {"Mode", R"(json:"mode")"})

struct Symlink {
  std::string Mode{};
  bool operator==(const syncwright::Symlink&) const = default;
};
BOOST_DESCRIBE_STRUCT(Symlink, (), (Mode))
NORVAK_TAGS(Symlink, {"Mode", R"(json:"mode")"})

struct Watch {
  std::string Mode{};
  // Zero is written too, and the record does not state the unit.
  int64_t PollingInterval{};
  bool operator==(const syncwright::Watch&) const = default;
};
BOOST_DESCRIBE_STRUCT(Watch, (), (Mode, PollingInterval))
NORVAK_TAGS(Watch, {"Mode", R"(json:"mode")"}, {"PollingInterval", R"(json:"pollingInterval")"})

// The settings that a share and each of its endpoints carry.
struct Configuration {
  // The nested settings are qualified with their namespace because each member has the name of its
  // type. They are written as objects even at their defaults, while the plain fields beside them
  // drop their keys when empty or zero.
  syncwright::Compression Compression{};
  std::string Hash{};
  syncwright::Ignore Ignore{};
  // Zero drops the key, and a missing key leaves zero on reading, so an explicit 0 and an unset
  // limit look alike. The same holds for the next field.
  int64_t MaxEntryCount{};
  int64_t MaxStagingFileSize{};
  // Separate from the Mode inside Permissions, Symlink and Watch. In JSON this one is the
  // top-level "mode", while the watch mode sits at "watch":{"mode":...}.
  std::string Mode{};
  syncwright::Permissions Permissions{};
  std::string ProbeMode{};
  std::string ScanMode{};
  std::string StageMode{};
  syncwright::Symlink Symlink{};
  syncwright::Watch Watch{};
  bool operator==(const syncwright::Configuration&) const = default;
};
// Code that walks the struct by reflection sees just the members listed here, so a new setting
// must be added to this list and to the tags below as well as to the struct.
BOOST_DESCRIBE_STRUCT(Configuration, (), (Compression, Hash, Ignore, MaxEntryCount, MaxStagingFileSize, Mode, Permissions, ProbeMode, ScanMode, StageMode, Symlink, Watch))
NORVAK_TAGS(Configuration, {"Compression", R"(json:"compression")"}, {"Hash", R"(json:"hash,omitempty")"}, {"Ignore", R"(json:"ignore")"}, {"MaxEntryCount", R"(json:"maxEntryCount,omitempty")"}, {"MaxStagingFileSize", R"(json:"maxStagingFileSize,omitempty")"}, {"Mode", R"(json:"mode,omitempty")"}, {"Permissions", R"(json:"permissions")"}, {"ProbeMode", R"(json:"probeMode,omitempty")"}, {"ScanMode", R"(json:"scanMode,omitempty")"}, {"StageMode", R"(json:"stageMode,omitempty")"}, {"Symlink", R"(json:"symlink")"}, {"Watch", R"(json:"watch")"})

struct Problem {
  // Text and path are both written even when empty, so a reader finds both keys in each problem.
  std::string Error{};
  std::string Path{};
  bool operator==(const syncwright::Problem&) const = default;
};
BOOST_DESCRIBE_STRUCT(Problem, (), (Error, Path))
NORVAK_TAGS(Problem, {"Error", R"(json:"error")"}, {"Path", R"(json:"path")"})

struct StagingProgress {
  // None of the counters has omitempty, so progress that has just begun still shows its zeros.
  // Nothing here keeps a received count at or below the expected one, so guard a percentage
  // against both a zero divisor and a result above 100.
  int64_t ExpectedFiles{};
  int64_t ExpectedSize{};
  std::string Path{};
  int64_t ReceivedFiles{};
  int64_t ReceivedSize{};
  // Held apart from ReceivedSize and not derived from it; a writer has to set both.
  int64_t TotalReceivedSize{};
  bool operator==(const syncwright::StagingProgress&) const = default;
};
BOOST_DESCRIBE_STRUCT(StagingProgress, (), (ExpectedFiles, ExpectedSize, Path, ReceivedFiles, ReceivedSize, TotalReceivedSize))
NORVAK_TAGS(StagingProgress, {"ExpectedFiles", R"(json:"expectedFiles")"}, {"ExpectedSize", R"(json:"expectedSize")"}, {"Path", R"(json:"path")"}, {"ReceivedFiles", R"(json:"receivedFiles")"}, {"ReceivedSize", R"(json:"receivedSize")"}, {"TotalReceivedSize", R"(json:"totalReceivedSize")"})

// One side of a share: the host ("alpha") or the VM ("beta").
struct Endpoint : Configuration {
  // Written even when false, whereas a false Scanned drops its key.
  bool Connected{};
  int64_t Directories{};
  std::map<std::string, std::string> Environment{};
  // A number stored beside the ScanProblems list, not computed from its length.
  // ExcludedTransitionProblems stands in the same way beside TransitionProblems, and zero drops
  // either key.
  int64_t ExcludedScanProblems{};
  int64_t ExcludedTransitionProblems{};
  int64_t Files{};
  std::string Host{};
  std::map<std::string, std::string> Parameters{};
  std::string Path{};
  int64_t Port{};
  std::string Protocol{};
  std::vector<Problem> ScanProblems{};
  bool Scanned{};
  // Empty means there is no progress record, which differs from a record whose counters are all 0;
  // the comparison keeps the two apart.
  std::optional<syncwright::StagingProgress> StagingProgress{};
  int64_t SymbolicLinks{};
  int64_t TotalFileSize{};
  std::vector<Problem> TransitionProblems{};
  std::string User{};
  // The defaulted comparison covers the Configuration base before the members, so two endpoints
  // with the same path but different scan modes are unequal.
  bool operator==(const syncwright::Endpoint&) const = default;
};
// Naming Configuration as a base lets reflective code reach the inherited settings, such as Mode.
// Without it, just the endpoint's own fields would be described.
BOOST_DESCRIBE_STRUCT(Endpoint, (Configuration), (Connected, Directories, Environment, ExcludedScanProblems, ExcludedTransitionProblems, Files, Host, Parameters, Path, Port, Protocol, ScanProblems, Scanned, StagingProgress, SymbolicLinks, TotalFileSize, TransitionProblems, User))
NORVAK_TAGS(Endpoint, {"Connected", R"(json:"connected")"}, {"Directories", R"(json:"directories,omitempty")"}, {"Environment", R"(json:"environment,omitempty")"}, {"ExcludedScanProblems", R"(json:"excludedScanProblems,omitempty")"}, {"ExcludedTransitionProblems", R"(json:"excludedTransitionProblems,omitempty")"}, {"Files", R"(json:"files,omitempty")"}, {"Host", R"(json:"host,omitempty")"}, {"Parameters", R"(json:"parameters,omitempty")"}, {"Path", R"(json:"path")"}, {"Port", R"(json:"port,omitempty")"}, {"Protocol", R"(json:"protocol")"}, {"ScanProblems", R"(json:"scanProblems,omitempty")"}, {"Scanned", R"(json:"scanned,omitempty")"}, {"StagingProgress", R"(json:"stagingProgress,omitempty")"}, {"SymbolicLinks", R"(json:"symbolicLinks,omitempty")"}, {"TotalFileSize", R"(json:"totalFileSize,omitempty")"}, {"TransitionProblems", R"(json:"transitionProblems,omitempty")"}, {"User", R"(json:"user,omitempty")"})

struct Entry {
  // Children are held by value under their keys, so one entry owns the whole tree below it.
  // Copying or comparing an entry walks that tree to its leaves, which can be costly for a large
  // one.
  std::map<std::string, Entry> Contents{};
  std::string Digest{};
  bool Executable{};
  // The one key written even when empty: a default entry encodes as {"kind":""}.
  std::string Kind{};
  // Plain text, not the Problem record, whose name this member hides inside the struct.
  std::string Problem{};
  std::string Target{};
  bool operator==(const syncwright::Entry&) const = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (Contents, Digest, Executable, Kind, Problem, Target))
NORVAK_TAGS(Entry, {"Contents", R"(json:"contents,omitempty")"}, {"Digest", R"(json:"digest,omitempty")"}, {"Executable", R"(json:"executable,omitempty")"}, {"Kind", R"(json:"kind")"}, {"Problem", R"(json:"problem,omitempty")"}, {"Target", R"(json:"target,omitempty")"})

struct Change {
  // Both pointers start null, so test them before use. Copying a Change copies the pointers, not
  // the trees: the copies share one Entry, and editing it through one shows in the other.
  std::shared_ptr<Entry> New{};
  std::shared_ptr<Entry> Old{};
  std::string Path{};
  // Shared pointers compare by address, so two changes are equal when they point to the same
  // entries. Separately built changes with identical non-null entries are unequal; compare the
  // pointed-to entries to match by content.
  bool operator==(const syncwright::Change&) const = default;
};
BOOST_DESCRIBE_STRUCT(Change, (), (New, Old, Path))
NORVAK_TAGS(Change, {"New", R"(json:"new")"}, {"Old", R"(json:"old")"}, {"Path", R"(json:"path")"})

struct Conflict {
  // Neither list has omitempty, so a side without changes is written as [] instead of losing its
  // key.
  std::vector<Change> AlphaChanges{};
  std::vector<Change> BetaChanges{};
  std::string Root{};
  // This goes through Change, so entry identity, not entry content, decides equality here too.
  bool operator==(const syncwright::Conflict&) const = default;
};
BOOST_DESCRIBE_STRUCT(Conflict, (), (AlphaChanges, BetaChanges, Root))
NORVAK_TAGS(Conflict, {"AlphaChanges", R"(json:"alphaChanges")"}, {"BetaChanges", R"(json:"betaChanges")"}, {"Root", R"(json:"root")"})

struct ContainerUtilizer {
  // All three fields are text and are written even when empty, so a reader can expect each key.
  std::string Id{};
  std::string Name{};
  std::string State{};
  bool operator==(const syncwright::ContainerUtilizer&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContainerUtilizer, (), (Id, Name, State))
NORVAK_TAGS(ContainerUtilizer, {"Id", R"(json:"id")"}, {"Name", R"(json:"name")"}, {"State", R"(json:"state")"})

// One file share as the API shows it.
struct FileShare : Configuration {
  // Each endpoint inherits a Configuration of its own, so a share holds three: its own, Alpha's
  // and Beta's. Nothing here merges them or keeps them in step, so read the settings from the
  // level you mean.
  Endpoint Alpha{};
  Endpoint Beta{};
  // An empty list drops its key, so a reader must take a missing "conflicts" as none.
  std::vector<Conflict> Conflicts{};
  std::vector<ContainerUtilizer> ContainerUtilizers{};
  std::string CreatingVersion{};
  // Text rather than a time field, so an unset one is written as "" and not as the zero time used
  // by the access policy.
  std::string CreationTime{};
  // Zero drops the key. The number is stored separately from the Conflicts list, so changing that
  // list does not update it.
  int64_t ExcludedConflicts{};
  std::string Identifier{};
  std::map<std::string, std::string> Labels{};
  std::string LastError{};
  std::string Name{};
  // Written even when false, so a reader need not infer a running share from a missing key.
  bool Paused{};
  std::string Status{};
  int64_t SuccessfulCycles{};
  int64_t Version{};
  // Conflicts are part of this comparison, so two shares decoded from the same text can differ if
  // their changes hold entries. A test for changed state needs to allow for that.
  bool operator==(const syncwright::FileShare&) const = default;
};
// As with Endpoint, the base is listed so that the share's own settings are described along with
// its members.
BOOST_DESCRIBE_STRUCT(FileShare, (Configuration), (Alpha, Beta, Conflicts, ContainerUtilizers, CreatingVersion, CreationTime, ExcludedConflicts, Identifier, Labels, LastError, Name, Paused, Status, SuccessfulCycles, Version))
NORVAK_TAGS(FileShare, {"Alpha", R"(json:"alpha")"}, {"Beta", R"(json:"beta")"}, {"Conflicts", R"(json:"conflicts,omitempty")"}, {"ContainerUtilizers", R"(json:"containerUtilizers,omitempty")"}, {"CreatingVersion", R"(json:"creatingVersion")"}, {"CreationTime", R"(json:"creationTime")"}, {"ExcludedConflicts", R"(json:"excludedConflicts,omitempty")"}, {"Identifier", R"(json:"identifier")"}, {"Labels", R"(json:"labels,omitempty")"}, {"LastError", R"(json:"lastError,omitempty")"}, {"Name", R"(json:"name,omitempty")"}, {"Paused", R"(json:"paused")"}, {"Status", R"(json:"status")"}, {"SuccessfulCycles", R"(json:"successfulCycles,omitempty")"}, {"Version", R"(json:"version")"})

}  // namespace norvak::backend::syncwright

// Each of these lines has its counterpart in codecs.cpp, where the codec is compiled once; add,
// rename or remove a record in both files together.
NORVAK_JSON_EXTERN(norvak::backend::syncwright::FileShareCreateRequest);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::FileShareCreateResponse);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::ComposeConfig);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::FileSharesConfig);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Compression);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Ignore);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Permissions);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Symlink);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Watch);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Configuration);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Problem);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::StagingProgress);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Endpoint);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Entry);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Change);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::Conflict);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::ContainerUtilizer);
NORVAK_JSON_EXTERN(norvak::backend::syncwright::FileShare);
