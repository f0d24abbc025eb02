// Remote engines, their shared ports and file synchronisations, and the user's organisations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/time.h"
#include "base/timefield.h"
#include "base/json_extern.h"

namespace norvak::backend::cadenza {

using FileShareEntryKind = std::string;

// Plain data in the shape the structs below share: public fields with `{}` initialisers, a
// defaulted operator==, a Boost.Describe list and a tag table that gives the JSON keys. A new
// field has to be added in three places, the member, the describe list and the tags, because
// neither macro sees a member that it doesn't name. A member missing from the list would still
// take part in operator==.
struct DaemonInfo {
  // The `{}` matters for numbers and flags: a default-constructed record holds 0 and false, not
  // indeterminate values, so a key absent from the JSON leaves a known value in a fresh record.
  int64_t ApiVersion{};
  std::string BuildDate{};
  bool Local{};
  std::string LogFilePath{};
  std::string Namespace{};
  // Tagged omitempty, so a 0 is left out of the JSON. A reader can't tell a zero pid from one that
  // wasn't given.
  int64_t Pid{};
  std::string Version{};
  // Compares the members in declaration order. It needs equality in the type of every member: one
  // without it would leave this operator deleted, and the error would show up at the first
  // comparison and not here.
  bool operator==(const cadenza::DaemonInfo&) const = default;
};
// Has to stand after the struct and in the same namespace, since Boost.Describe finds the
// descriptors by argument-dependent lookup. The first parentheses hold the base classes, none
// here; FileShareEndpoint and FileShare fill them.
BOOST_DESCRIBE_STRUCT(DaemonInfo, (), (ApiVersion, BuildDate, Local, LogFilePath, Namespace, Pid, Version))
NORVAK_TAGS(DaemonInfo, {"ApiVersion", R"(json:"apiVersion,omitempty")"}, {"BuildDate", R"(json:"buildDate,omitempty")"}, {"Local", R"(json:"local,omitempty")"}, {"LogFilePath", R"(json:"logFilePath,omitempty")"}, {"Namespace", R"(json:"namespace,omitempty")"}, {"Pid", R"(json:"pid,omitempty")"}, {"Version", R"(json:"version,omitempty")"})

struct FileSyncSpec {
  // The two engine fields drop out of the JSON when empty, SyncPath doesn't.
  // Client::DeleteFileSync treats the same three values alike: the sync path goes into the request
  // path, and the engine fields become query keys when set.
  std::string EngineId{};
  std::string EngineName{};
  std::string SyncPath{};
  bool operator==(const cadenza::FileSyncSpec&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileSyncSpec, (), (EngineId, EngineName, SyncPath))
NORVAK_TAGS(FileSyncSpec, {"EngineId", R"(json:"engineId,omitempty")"}, {"EngineName", R"(json:"engineName,omitempty")"}, {"SyncPath", R"(json:"syncPath")"})

struct FileShareIgnoreConfiguration {
  std::string Syntax{};
  // Empty means no key at all, by the omitempty tag, and not an empty array.
  std::vector<std::string> Paths{};
  // A false is left out of the JSON, so "off" and "not given" read the same.
  bool Vcs{};
  bool operator==(const cadenza::FileShareIgnoreConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareIgnoreConfiguration, (), (Syntax, Paths, Vcs))
NORVAK_TAGS(FileShareIgnoreConfiguration, {"Syntax", R"(json:"syntax,omitempty")"}, {"Paths", R"(json:"paths,omitempty")"}, {"Vcs", R"(json:"vcs,omitempty")"})

struct FileShareSymlinkConfiguration {
  // Nesting keeps this apart from FileShareConfiguration::Mode: both use the key "mode", but this
  // one sits inside the "symlink" object.
  std::string Mode{};
  bool operator==(const cadenza::FileShareSymlinkConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareSymlinkConfiguration, (), (Mode))
NORVAK_TAGS(FileShareSymlinkConfiguration, {"Mode", R"(json:"mode,omitempty")"})

struct FileShareWatchConfiguration {
  std::string Mode{};
  // A bare integer whose type carries no unit. A 0 is dropped by omitempty and so reads back as
  // "not given", not as an interval of zero.
  int64_t PollingInterval{};
  bool operator==(const cadenza::FileShareWatchConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareWatchConfiguration, (), (Mode, PollingInterval))
NORVAK_TAGS(FileShareWatchConfiguration, {"Mode", R"(json:"mode,omitempty")"}, {"PollingInterval", R"(json:"pollingInterval,omitempty")"})

struct FileSharePermissionsConfiguration {
  std::string Mode{};
  // The modes are text, so a value such as "0644" keeps its leading zero, and reading it in the
  // right number base is left to whoever parses it.
  std::string DefaultFileMode{};
  std::string DefaultDirectoryMode{};
  std::string DefaultOwner{};
  std::string DefaultGroup{};
  bool operator==(const cadenza::FileSharePermissionsConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileSharePermissionsConfiguration, (), (Mode, DefaultFileMode, DefaultDirectoryMode, DefaultOwner, DefaultGroup))
NORVAK_TAGS(FileSharePermissionsConfiguration, {"Mode", R"(json:"mode,omitempty")"}, {"DefaultFileMode", R"(json:"defaultFileMode,omitempty")"}, {"DefaultDirectoryMode", R"(json:"defaultDirectoryMode,omitempty")"}, {"DefaultOwner", R"(json:"defaultOwner,omitempty")"}, {"DefaultGroup", R"(json:"defaultGroup,omitempty")"})

struct FileShareCompressionConfiguration {
  // Without a name the outer object still appears, as "compression":{}, because the omitempty is
  // on this field and not on the member that holds the struct.
  std::string Algorithm{};
  bool operator==(const cadenza::FileShareCompressionConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareCompressionConfiguration, (), (Algorithm))
NORVAK_TAGS(FileShareCompressionConfiguration, {"Algorithm", R"(json:"algorithm,omitempty")"})

// The settings that a synchronisation and each of its endpoints carry.
struct FileShareConfiguration {
  std::string Mode{};
  std::string Hash{};
  // As with the other limits and names before Ignore, a 0 or an empty string is left out of the
  // JSON. A 0 therefore stands for "no limit given" and can't be sent as a limit in its own right.
  int64_t MaxEntryCount{};
  int64_t MaxStagingFileSize{};
  std::string ProbeMode{};
  std::string ScanMode{};
  std::string StageMode{};
  // This and the four groups after it are tagged without omitempty, while the fields inside them
  // all have it. Going by the tags, a default FileShareConfiguration becomes five empty objects,
  // "ignore", "symlink", "watch", "permissions" and "compression", and nothing else.
  FileShareIgnoreConfiguration Ignore{};
  FileShareSymlinkConfiguration Symlink{};
  FileShareWatchConfiguration Watch{};
  FileSharePermissionsConfiguration Permissions{};
  FileShareCompressionConfiguration Compression{};
  bool operator==(const cadenza::FileShareConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareConfiguration, (), (Mode, Hash, MaxEntryCount, MaxStagingFileSize, ProbeMode, ScanMode, StageMode, Ignore, Symlink, Watch, Permissions, Compression))
NORVAK_TAGS(FileShareConfiguration, {"Mode", R"(json:"mode,omitempty")"}, {"Hash", R"(json:"hash,omitempty")"}, {"MaxEntryCount", R"(json:"maxEntryCount,omitempty")"}, {"MaxStagingFileSize", R"(json:"maxStagingFileSize,omitempty")"}, {"ProbeMode", R"(json:"probeMode,omitempty")"}, {"ScanMode", R"(json:"scanMode,omitempty")"}, {"StageMode", R"(json:"stageMode,omitempty")"}, {"Ignore", R"(json:"ignore")"}, {"Symlink", R"(json:"symlink")"}, {"Watch", R"(json:"watch")"}, {"Permissions", R"(json:"permissions")"}, {"Compression", R"(json:"compression")"})

struct FileShareProblem {
  // Neither key is omitempty, so a problem without a path still carries "path":"".
  std::string Path{};
  std::string Error{};
  bool operator==(const cadenza::FileShareProblem&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareProblem, (), (Path, Error))
NORVAK_TAGS(FileShareProblem, {"Path", R"(json:"path")"}, {"Error", R"(json:"error")"})

struct FileShareReceiverState {
  std::string Path{};
  // The sizes and counts are written even when 0, so a transfer at 0 of 10 files shows both
  // receivedFiles 0 and expectedFiles 10. An expected value can itself be 0, the default, so test
  // it before dividing to get a ratio.
  int64_t ReceivedSize{};
  int64_t ExpectedSize{};
  int64_t ReceivedFiles{};
  int64_t ExpectedFiles{};
  int64_t TotalReceivedSize{};
  bool operator==(const cadenza::FileShareReceiverState&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareReceiverState, (), (Path, ReceivedSize, ExpectedSize, ReceivedFiles, ExpectedFiles, TotalReceivedSize))
NORVAK_TAGS(FileShareReceiverState, {"Path", R"(json:"path")"}, {"ReceivedSize", R"(json:"receivedSize")"}, {"ExpectedSize", R"(json:"expectedSize")"}, {"ReceivedFiles", R"(json:"receivedFiles")"}, {"ExpectedFiles", R"(json:"expectedFiles")"}, {"TotalReceivedSize", R"(json:"totalReceivedSize")"})

struct FileShareEndpoint : FileShareConfiguration {
  // The settings come in by inheritance, so endpoint.Mode and endpoint.Ignore are reached
  // directly. In a braced list the base comes first: FileShareEndpoint{"x"} sets Mode, not
  // Protocol. Assign the fields by name to avoid that.
  std::string Protocol{};
  std::string User{};
  std::string Host{};
  // A number here, with 0 left out of the JSON as "not given". CloudEngineShareSpec::Port is text,
  // so the two can't be compared without a conversion.
  int64_t Port{};
  std::string Path{};
  std::map<std::string, std::string> Environment{};
  std::map<std::string, std::string> Parameters{};
  // Has no omitempty, unlike Scanned below: a disconnected endpoint says so with an explicit
  // false, while an unscanned one just lacks the key.
  bool Connected{};
  bool Scanned{};
  int64_t Directories{};
  int64_t Files{};
  int64_t SymbolicLinks{};
  int64_t TotalFileSize{};
  std::vector<FileShareProblem> ScanProblems{};
  // A number held beside ScanProblems and not derived from it: changing the vector doesn't adjust
  // the count. ExcludedTransitionProblems and FileShare::ExcludedConflicts stand beside their
  // lists in the same way.
  int64_t ExcludedScanProblems{};
  std::vector<FileShareProblem> TransitionProblems{};
  int64_t ExcludedTransitionProblems{};
  // The optional separates "no staging record" from a record whose counters are all 0. Test it
  // before reading; a default endpoint has none.
  std::optional<FileShareReceiverState> StagingProgress{};
  bool operator==(const cadenza::FileShareEndpoint&) const = default;
};
// The base is listed so that code walking the descriptors can reach the twelve inherited settings.
// Their JSON keys stay in FileShareConfiguration's own tag table and aren't repeated in this one.
BOOST_DESCRIBE_STRUCT(FileShareEndpoint, (FileShareConfiguration), (Protocol, User, Host, Port, Path, Environment, Parameters, Connected, Scanned, Directories, Files, SymbolicLinks, TotalFileSize, ScanProblems, ExcludedScanProblems, TransitionProblems, ExcludedTransitionProblems, StagingProgress))
NORVAK_TAGS(FileShareEndpoint, {"Protocol", R"(json:"protocol")"}, {"User", R"(json:"user,omitempty")"}, {"Host", R"(json:"host,omitempty")"}, {"Port", R"(json:"port,omitempty")"}, {"Path", R"(json:"path")"}, {"Environment", R"(json:"environment,omitempty")"}, {"Parameters", R"(json:"parameters,omitempty")"}, {"Connected", R"(json:"connected")"}, {"Scanned", R"(json:"scanned,omitempty")"}, {"Directories", R"(json:"directories,omitempty")"}, {"Files", R"(json:"files,omitempty")"}, {"SymbolicLinks", R"(json:"symbolicLinks,omitempty")"}, {"TotalFileSize", R"(json:"totalFileSize,omitempty")"}, {"ScanProblems", R"(json:"scanProblems,omitempty")"}, {"ExcludedScanProblems", R"(json:"excludedScanProblems,omitempty")"}, {"TransitionProblems", R"(json:"transitionProblems,omitempty")"}, {"ExcludedTransitionProblems", R"(json:"excludedTransitionProblems,omitempty")"}, {"StagingProgress", R"(json:"stagingProgress,omitempty")"})

struct FileShareEntry {
  // The one key here without omitempty. The other fields vanish when empty, so the kind is what a
  // reader can count on finding when telling entries apart.
  FileShareEntryKind Kind{};
  // Makes the type recursive: each value is a whole entry with its own Contents, so one entry can
  // hold a tree of any depth. That works because a map allocates its nodes separately; a direct
  // member of the same type would not compile. Code that walks the tree ends at entries whose map
  // is empty.
  std::map<std::string, FileShareEntry> Contents{};
  std::string Digest{};
  bool Executable{};
  std::string Target{};
  std::string Problem{};
  bool operator==(const cadenza::FileShareEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareEntry, (), (Kind, Contents, Digest, Executable, Target, Problem))
NORVAK_TAGS(FileShareEntry, {"Kind", R"(json:"kind")"}, {"Contents", R"(json:"contents,omitempty")"}, {"Digest", R"(json:"digest,omitempty")"}, {"Executable", R"(json:"executable,omitempty")"}, {"Target", R"(json:"target,omitempty")"}, {"Problem", R"(json:"problem,omitempty")"})

struct FileShareChange {
  std::string Path{};
  // A pointer so that a side can be missing, which an entry held by value couldn't express. Check
  // Old and New for null before following them. Neither key is omitempty, so both sides are
  // present in the JSON even when one is null.
  std::shared_ptr<FileShareEntry> Old{};
  std::shared_ptr<FileShareEntry> New{};
  bool operator==(const cadenza::FileShareChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareChange, (), (Path, Old, New))
NORVAK_TAGS(FileShareChange, {"Path", R"(json:"path")"}, {"Old", R"(json:"old")"}, {"New", R"(json:"new")"})

struct FileShareConflict {
  std::string Root{};
  // One list for each side, matching the Alpha and Beta endpoints of FileShare. Nothing ties their
  // lengths together, so don't pair them by index. An empty list is still written, as neither tag
  // has omitempty.
  std::vector<FileShareChange> AlphaChanges{};
  std::vector<FileShareChange> BetaChanges{};
  bool operator==(const cadenza::FileShareConflict&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareConflict, (), (Root, AlphaChanges, BetaChanges))
NORVAK_TAGS(FileShareConflict, {"Root", R"(json:"root")"}, {"AlphaChanges", R"(json:"alphaChanges")"}, {"BetaChanges", R"(json:"betaChanges")"})

struct FileShareContainerUtilizer {
  std::string Id{};
  std::string Name{};
  std::string State{};
  bool operator==(const cadenza::FileShareContainerUtilizer&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShareContainerUtilizer, (), (Id, Name, State))
NORVAK_TAGS(FileShareContainerUtilizer, {"Id", R"(json:"id")"}, {"Name", R"(json:"name")"}, {"State", R"(json:"state")"})

// One synchronisation.
struct FileShare : FileShareConfiguration {
  // A share carries the settings three times: its own inherited set and one inside each endpoint.
  // share.Mode, share.Alpha.Mode and share.Beta.Mode are separate strings, and nothing in these
  // structs copies or merges one into another.
  std::string Identifier{};
  // A number, unlike CreatingVersion and DaemonInfo::Version, which are text.
  int64_t Version{};
  // Kept as text and not parsed, so a malformed time is not caught here, and comparing two of them
  // compares characters. CloudEngineStatusConditionsInner uses a real time type instead.
  std::string CreationTime{};
  std::string CreatingVersion{};
  FileShareEndpoint Alpha{};
  FileShareEndpoint Beta{};
  std::string Name{};
  std::map<std::string, std::string> Labels{};
  // Separate from Status, and nothing here keeps the two in step. Both keys are written even when
  // false or empty.
  bool Paused{};
  std::string Status{};
  std::string LastError{};
  int64_t SuccessfulCycles{};
  // Dropped from the JSON when empty, so a share without conflicts has no "conflicts" key.
  std::vector<FileShareConflict> Conflicts{};
  int64_t ExcludedConflicts{};
  std::vector<FileShareContainerUtilizer> ContainerUtilizers{};
  bool operator==(const cadenza::FileShare&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileShare, (FileShareConfiguration), (Identifier, Version, CreationTime, CreatingVersion, Alpha, Beta, Name, Labels, Paused, Status, LastError, SuccessfulCycles, Conflicts, ExcludedConflicts, ContainerUtilizers))
NORVAK_TAGS(FileShare, {"Identifier", R"(json:"identifier")"}, {"Version", R"(json:"version")"}, {"CreationTime", R"(json:"creationTime")"}, {"CreatingVersion", R"(json:"creatingVersion")"}, {"Alpha", R"(json:"alpha")"}, {"Beta", R"(json:"beta")"}, {"Name", R"(json:"name,omitempty")"}, {"Labels", R"(json:"labels,omitempty")"}, {"Paused", R"(json:"paused")"}, {"Status", R"(json:"status")"}, {"LastError", R"(json:"lastError,omitempty")"}, {"SuccessfulCycles", R"(json:"successfulCycles,omitempty")"}, {"Conflicts", R"(json:"conflicts,omitempty")"}, {"ExcludedConflicts", R"(json:"excludedConflicts,omitempty")"}, {"ContainerUtilizers", R"(json:"containerUtilizers,omitempty")"})

struct FileSyncListResult {
  std::string EngineName{};
  std::vector<FileShare> FileSyncs{};
  // Left out when 0, so a first index of 0 and a missing index look alike to the reader.
  int64_t StateIndex{};
  bool operator==(const cadenza::FileSyncListResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileSyncListResult, (), (EngineName, FileSyncs, StateIndex))
NORVAK_TAGS(FileSyncListResult, {"EngineName", R"(json:"engineName,omitempty")"}, {"FileSyncs", R"(json:"fileSyncs,omitempty")"}, {"StateIndex", R"(json:"stateIndex,omitempty")"})

struct CloudEngineSpecConfigSpecHardwareConfigCpuResource {
  // Limit and Request are text, so nothing here checks or compares the amounts. Both keys are
  // written even when empty. The GPU and memory structs have the same shape but are distinct
  // types, so one can't be assigned to another by mistake.
  std::string Limit{};
  std::string Request{};
  bool operator==(const cadenza::CloudEngineSpecConfigSpecHardwareConfigCpuResource&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineSpecConfigSpecHardwareConfigCpuResource, (), (Limit, Request))
NORVAK_TAGS(CloudEngineSpecConfigSpecHardwareConfigCpuResource, {"Limit", R"(json:"limit")"}, {"Request", R"(json:"request")"})

struct CloudEngineSpecConfigSpecHardwareConfigGpuResource {
  std::string Limit{};
  std::string Request{};
  bool operator==(const cadenza::CloudEngineSpecConfigSpecHardwareConfigGpuResource&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineSpecConfigSpecHardwareConfigGpuResource, (), (Limit, Request))
NORVAK_TAGS(CloudEngineSpecConfigSpecHardwareConfigGpuResource, {"Limit", R"(json:"limit")"}, {"Request", R"(json:"request")"})

struct CloudEngineSpecConfigSpecHardwareConfigMemoryResource {
  std::string Limit{};
  std::string Request{};
  bool operator==(const cadenza::CloudEngineSpecConfigSpecHardwareConfigMemoryResource&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineSpecConfigSpecHardwareConfigMemoryResource, (), (Limit, Request))
NORVAK_TAGS(CloudEngineSpecConfigSpecHardwareConfigMemoryResource, {"Limit", R"(json:"limit")"}, {"Request", R"(json:"request")"})

struct CloudEngineSpecConfigSpecHardwareConfig {
  std::string Arch{};
  std::string ClientArch{};
  CloudEngineSpecConfigSpecHardwareConfigCpuResource CpuResource{};
  std::string Esize{};
  std::string Etype{};
  CloudEngineSpecConfigSpecHardwareConfigGpuResource GpuResource{};
  // A count beside GpuResource, with no link between them in the code: setting one leaves the
  // other as it was.
  int64_t Gpus{};
  CloudEngineSpecConfigSpecHardwareConfigMemoryResource MemoryResource{};
  std::string Storage{};
  bool operator==(const cadenza::CloudEngineSpecConfigSpecHardwareConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineSpecConfigSpecHardwareConfig, (), (Arch, ClientArch, CpuResource, Esize, Etype, GpuResource, Gpus, MemoryResource, Storage))
NORVAK_TAGS(CloudEngineSpecConfigSpecHardwareConfig, {"Arch", R"(json:"arch,omitempty")"}, {"ClientArch", R"(json:"clientArch,omitempty")"}, {"CpuResource", R"(json:"cpuResource")"}, {"Esize", R"(json:"esize,omitempty")"}, {"Etype", R"(json:"etype,omitempty")"}, {"GpuResource", R"(json:"gpuResource")"}, {"Gpus", R"(json:"gpus,omitempty")"}, {"MemoryResource", R"(json:"memoryResource")"}, {"Storage", R"(json:"storage,omitempty")"})

struct CloudEngineSpecConfigSpec {
  // Free-form settings: the keys and value types aren't fixed by this struct, so look a key up and
  // check the type of its value before use.
  std::map<std::string, base::json::Any> NorvakConfig{};
  CloudEngineSpecConfigSpecHardwareConfig HardwareConfig{};
  std::string Name{};
  // CloudEngineSpec has an Organization as well. This one is left out when empty, the outer one is
  // written regardless, and nothing here makes them agree.
  std::string Organization{};
  std::string Version{};
  bool operator==(const cadenza::CloudEngineSpecConfigSpec&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineSpecConfigSpec, (), (NorvakConfig, HardwareConfig, Name, Organization, Version))
NORVAK_TAGS(CloudEngineSpecConfigSpec, {"NorvakConfig", R"(json:"norvakConfig,omitempty")"}, {"HardwareConfig", R"(json:"hardwareConfig")"}, {"Name", R"(json:"name,omitempty")"}, {"Organization", R"(json:"organization,omitempty")"}, {"Version", R"(json:"version,omitempty")"})

struct CloudEngineSpec {
  bool Benchmark{};
  std::string Cluster{};
  CloudEngineSpecConfigSpec ConfigSpec{};
  // Together with Organization, User and ConfigSpec this is written even when empty. Going by the
  // tags, a default spec still yields "engineName", "organization" and "user" as empty strings,
  // and a "configSpec" whose "hardwareConfig" holds the CPU, GPU and memory objects with empty
  // limits and requests.
  std::string EngineName{};
  std::string Organization{};
  std::string Provider{};
  std::string Region{};
  // A false is left out, so a spec without the key reads as not suspended.
  bool Suspended{};
  std::string User{};
  bool operator==(const cadenza::CloudEngineSpec&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineSpec, (), (Benchmark, Cluster, ConfigSpec, EngineName, Organization, Provider, Region, Suspended, User))
NORVAK_TAGS(CloudEngineSpec, {"Benchmark", R"(json:"benchmark,omitempty")"}, {"Cluster", R"(json:"cluster,omitempty")"}, {"ConfigSpec", R"(json:"configSpec")"}, {"EngineName", R"(json:"engineName")"}, {"Organization", R"(json:"organization")"}, {"Provider", R"(json:"provider,omitempty")"}, {"Region", R"(json:"region,omitempty")"}, {"Suspended", R"(json:"suspended,omitempty")"}, {"User", R"(json:"user")"})

struct CloudEngineStatusCluster {
  std::string DnsServer{};
  std::string Hostname{};
  std::string Namespace{};
  std::string Url{};
  bool operator==(const cadenza::CloudEngineStatusCluster&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineStatusCluster, (), (DnsServer, Hostname, Namespace, Url))
NORVAK_TAGS(CloudEngineStatusCluster, {"DnsServer", R"(json:"dnsServer,omitempty")"}, {"Hostname", R"(json:"hostname,omitempty")"}, {"Namespace", R"(json:"namespace,omitempty")"}, {"Url", R"(json:"url,omitempty")"})

struct CloudEngineStatusConditionsInner {
  // Has no omitempty, so the key is written for an unset time too.
  base::timefield::Time LastTransitionTime{};
  std::string Message{};
  std::string Reason{};
  std::string Severity{};
  // Belongs to this one condition. CloudEngineStatus::Status is a separate text for the engine as
  // a whole, and neither is derived from the other here.
  std::string Status{};
  std::string Type{};
  bool operator==(const cadenza::CloudEngineStatusConditionsInner&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineStatusConditionsInner, (), (LastTransitionTime, Message, Reason, Severity, Status, Type))
NORVAK_TAGS(CloudEngineStatusConditionsInner, {"LastTransitionTime", R"(json:"lastTransitionTime")"}, {"Message", R"(json:"message,omitempty")"}, {"Reason", R"(json:"reason,omitempty")"}, {"Severity", R"(json:"severity,omitempty")"}, {"Status", R"(json:"status")"}, {"Type", R"(json:"type")"})

struct CloudEngineStatus {
  // Held by value, so it can't be null. An engine without cluster data has four empty strings here
  // and an empty "cluster" object in the JSON.
  CloudEngineStatusCluster Cluster{};
  std::vector<CloudEngineStatusConditionsInner> Conditions{};
  std::string Status{};
  bool operator==(const cadenza::CloudEngineStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineStatus, (), (Cluster, Conditions, Status))
NORVAK_TAGS(CloudEngineStatus, {"Cluster", R"(json:"cluster")"}, {"Conditions", R"(json:"conditions,omitempty")"}, {"Status", R"(json:"status,omitempty")"})

// `Metadata` is the engine's object metadata as the daemon sends it.
struct CloudEngine {
  std::string ApiVersion{};
  std::string Kind{};
  // An open map, so entries that no struct here names can still be carried. Equality of two
  // engines includes it, so engines with equal Spec and Status differ when any metadata value
  // does.
  std::map<std::string, base::json::Any> Metadata{};
  CloudEngineSpec Spec{};
  CloudEngineStatus Status{};
  bool operator==(const cadenza::CloudEngine&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngine, (), (ApiVersion, Kind, Metadata, Spec, Status))
NORVAK_TAGS(CloudEngine, {"ApiVersion", R"(json:"apiVersion,omitempty")"}, {"Kind", R"(json:"kind,omitempty")"}, {"Metadata", R"(json:"metadata,omitempty")"}, {"Spec", R"(json:"spec")"}, {"Status", R"(json:"status")"})

struct CloudEngineList {
  // Wraps the vector in an object with the key "items". An empty list drops the key, so a reader
  // has to take an object without "items" as zero engines and not as an error.
  std::vector<CloudEngine> Items{};
  bool operator==(const cadenza::CloudEngineList&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineList, (), (Items))
NORVAK_TAGS(CloudEngineList, {"Items", R"(json:"items,omitempty")"})

// One change of the engine watch: "ADD", "UPDATE" or "DELETE".
struct CloudEngineChange {
  // New and Old are held by value, so there is no null to test for, unlike in FileShareChange. A
  // side without an engine is a default CloudEngine with empty strings; go by Type to know which
  // side to read.
  CloudEngine New{};
  CloudEngine Old{};
  std::string Type{};
  bool operator==(const cadenza::CloudEngineChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineChange, (), (New, Old, Type))
NORVAK_TAGS(CloudEngineChange, {"New", R"(json:"new")"}, {"Old", R"(json:"old")"}, {"Type", R"(json:"type,omitempty")"})

struct CreateCloudEngineRequest {
  // The name has a second place in Spec.EngineName. This one is left out when empty, while the
  // spec writes "engineName" regardless.
  std::string Name{};
  CloudEngineSpec Spec{};
  bool operator==(const cadenza::CreateCloudEngineRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateCloudEngineRequest, (), (Name, Spec))
NORVAK_TAGS(CreateCloudEngineRequest, {"Name", R"(json:"name,omitempty")"}, {"Spec", R"(json:"spec")"})

struct CloudEngineShareSpec {
  std::string EngineName{};
  // Text, as in the `port` argument of Client::DeleteCloudEngineShare, which joins the engine name
  // and the port into the path that identifies a share.
  std::string Port{};
  bool operator==(const cadenza::CloudEngineShareSpec&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineShareSpec, (), (EngineName, Port))
NORVAK_TAGS(CloudEngineShareSpec, {"EngineName", R"(json:"engineName")"}, {"Port", R"(json:"port")"})

struct CloudEngineShareStatus {
  std::string RouteNamespace{};
  std::string Url{};
  bool operator==(const cadenza::CloudEngineShareStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineShareStatus, (), (RouteNamespace, Url))
NORVAK_TAGS(CloudEngineShareStatus, {"RouteNamespace", R"(json:"routeNamespace")"}, {"Url", R"(json:"url")"})

struct CloudEngineShare {
  std::string ApiVersion{};
  std::string Kind{};
  std::map<std::string, base::json::Any> Metadata{};
  CloudEngineShareSpec Spec{};
  CloudEngineShareStatus Status{};
  bool operator==(const cadenza::CloudEngineShare&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineShare, (), (ApiVersion, Kind, Metadata, Spec, Status))
NORVAK_TAGS(CloudEngineShare, {"ApiVersion", R"(json:"apiVersion,omitempty")"}, {"Kind", R"(json:"kind,omitempty")"}, {"Metadata", R"(json:"metadata,omitempty")"}, {"Spec", R"(json:"spec")"}, {"Status", R"(json:"status")"})

struct CloudEngineShareList {
  std::vector<CloudEngineShare> Items{};
  bool operator==(const cadenza::CloudEngineShareList&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudEngineShareList, (), (Items))
NORVAK_TAGS(CloudEngineShareList, {"Items", R"(json:"items,omitempty")"})

struct CreateCloudEngineShareRequest {
  // The engine isn't named in this body. An empty port drops the key, which leaves an empty
  // object.
  std::string Port{};
  bool operator==(const cadenza::CreateCloudEngineShareRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateCloudEngineShareRequest, (), (Port))
NORVAK_TAGS(CreateCloudEngineShareRequest, {"Port", R"(json:"port,omitempty")"})

struct OrganizationSpec {
  std::string Name{};
  // Written even when empty, as is Name, so both keys can be expected in an organisation's spec.
  std::string Uuid{};
  bool operator==(const cadenza::OrganizationSpec&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrganizationSpec, (), (Name, Uuid))
NORVAK_TAGS(OrganizationSpec, {"Name", R"(json:"name")"}, {"Uuid", R"(json:"uuid")"})

struct Organization {
  std::string ApiVersion{};
  std::string Kind{};
  std::map<std::string, base::json::Any> Metadata{};
  // An organisation has the same outer shape as an engine or a share, but without a Status.
  OrganizationSpec Spec{};
  bool operator==(const cadenza::Organization&) const = default;
};
BOOST_DESCRIBE_STRUCT(Organization, (), (ApiVersion, Kind, Metadata, Spec))
NORVAK_TAGS(Organization, {"ApiVersion", R"(json:"apiVersion,omitempty")"}, {"Kind", R"(json:"kind,omitempty")"}, {"Metadata", R"(json:"metadata,omitempty")"}, {"Spec", R"(json:"spec")"})

struct OrganizationList {
  std::vector<Organization> Items{};
  bool operator==(const cadenza::OrganizationList&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrganizationList, (), (Items))
NORVAK_TAGS(OrganizationList, {"Items", R"(json:"items,omitempty")"})

}  // namespace norvak::backend::cadenza

// Declares the codecs so that files including this header don't compile their own copies;
// clicompletion's codecs.cpp shows the matching NORVAK_JSON_INSTANTIATE. The lines stand outside
// the namespace and therefore use full names. A new struct needs a line here as well;
// FileShareEntryKind has none because it is just another name for std::string.
NORVAK_JSON_EXTERN(norvak::backend::cadenza::DaemonInfo);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileSyncSpec);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareIgnoreConfiguration);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareSymlinkConfiguration);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareWatchConfiguration);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileSharePermissionsConfiguration);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareCompressionConfiguration);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareConfiguration);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareProblem);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareReceiverState);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareEndpoint);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareEntry);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareChange);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareConflict);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShareContainerUtilizer);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileShare);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::FileSyncListResult);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineSpecConfigSpecHardwareConfigCpuResource);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineSpecConfigSpecHardwareConfigGpuResource);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineSpecConfigSpecHardwareConfigMemoryResource);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineSpecConfigSpecHardwareConfig);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineSpecConfigSpec);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineSpec);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineStatusCluster);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineStatusConditionsInner);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineStatus);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngine);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineChange);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineList);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CreateCloudEngineRequest);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineShareSpec);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineShareStatus);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineShare);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CloudEngineShareList);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::CreateCloudEngineShareRequest);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::OrganizationSpec);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::Organization);
NORVAK_JSON_EXTERN(norvak::backend::cadenza::OrganizationList);
