// The records of the container operations: options, exec records, small results and the
// inspection and listing records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/timefield.h"
#include "base/time.h"
#include "engineclient/api/types/container/config.h"
#include "engineclient/api/types/filters/filters.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/api/types/ocispec/descriptor.h"

namespace norvak::engineclient::api::types::container {

using ConsoleSize = std::array<uint64_t, 2>;  // height, width

// ---- option records (sent as query parameters; only CommitOptions' Config travels as JSON) ----

struct AttachOptions {
  bool Stream = false;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  std::string DetachKeys;
  bool Logs = false;
};

struct CommitOptions {
  std::string Reference;
  std::string Comment;
  std::string Author;
  std::vector<std::string> Changes;
  bool Pause = false;
  // An absent Config means the caller gave none, which differs from a default Config record. The
  // type is qualified because the member's name hides it.
  std::optional<container::Config> Config;
};

struct CopyToContainerOptions {
  bool AllowOverwriteDirWithFile = false;
  bool CopyUIDGID = false;
};

struct ListOptions {
  bool Size = false;
  bool All = false;
  bool Latest = false;
  std::string Since;
  std::string Before;
  int Limit = 0;
  filters::Args Filters;
};

struct LogsOptions {
  bool ShowStdout = false;
  bool ShowStderr = false;
  std::string Since;
  std::string Until;
  bool Timestamps = false;
  bool Follow = false;
  std::string Tail;
  bool Details = false;
};

struct RemoveOptions {
  bool RemoveVolumes = false;
  bool RemoveLinks = false;
  bool Force = false;
};

struct ResizeOptions {
  // Height comes before width, as in ConsoleSize, so {24, 80} is 24 rows by 80 columns.
  uint64_t Height = 0;
  uint64_t Width = 0;
};

struct StartOptions {
  std::string CheckpointID;
  std::string CheckpointDir;
};

struct StopOptions {
  std::string Signal;
  // Separates a timeout of 0 from none given, which a plain int could not.
  std::optional<int> Timeout;
};
// The one option record of this group with a description and tags; a member added here needs a
// place in both if it may be left out.
BOOST_DESCRIBE_STRUCT(StopOptions, (), (Signal, Timeout))
NORVAK_TAGS(StopOptions, {"Signal", R"(json:",omitempty")"}, {"Timeout", R"(json:",omitempty")"})

// ---- exec records ----

struct ExecOptions {
  std::string User;
  bool Privileged = false;
  bool Tty = false;
  std::optional<container::ConsoleSize> ConsoleSize;
  // Stderr stands before stdout here, unlike in AttachOptions and Config, so fill these flags by
  // name and not by position.
  bool AttachStdin = false;
  bool AttachStderr = false;
  bool AttachStdout = false;
  bool Detach = false;
  std::string DetachKeys;
  Strings Env;
  std::string WorkingDir;
  Strings Cmd;
};
BOOST_DESCRIBE_STRUCT(ExecOptions, (),
                      (User, Privileged, Tty, ConsoleSize, AttachStdin, AttachStderr, AttachStdout, Detach,
                       DetachKeys, Env, WorkingDir, Cmd))
NORVAK_TAGS(ExecOptions, {"ConsoleSize", R"(json:",omitempty")"})

struct ExecStartOptions {
  bool Detach = false;
  bool Tty = false;
  std::optional<container::ConsoleSize> ConsoleSize;
};
BOOST_DESCRIBE_STRUCT(ExecStartOptions, (), (Detach, Tty, ConsoleSize))
NORVAK_TAGS(ExecStartOptions, {"ConsoleSize", R"(json:",omitempty")"})

struct ExecInspect {
  std::string ExecID;
  std::string ContainerID;
  bool Running = false;
  int64_t ExitCode = 0;
  int64_t Pid = 0;
};
// ExecID travels under the key "ID", in capitals, while the other ID members tagged in this header
// use "Id".
BOOST_DESCRIBE_STRUCT(ExecInspect, (), (ExecID, ContainerID, Running, ExitCode, Pid))
NORVAK_TAGS(ExecInspect, {"ExecID", R"(json:"ID")"})

// ---- small results ----

struct IDResponse {
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(IDResponse, (), (ID))
NORVAK_TAGS(IDResponse, {"ID", R"(json:"Id")"})

struct CreateResponse {
  std::string ID;
  Strings Warnings;
};
BOOST_DESCRIBE_STRUCT(CreateResponse, (), (ID, Warnings))
NORVAK_TAGS(CreateResponse, {"ID", R"(json:"Id")"})

struct WaitExitError {
  std::string Message;
  friend bool operator==(const WaitExitError&, const WaitExitError&) = default;
};
BOOST_DESCRIBE_STRUCT(WaitExitError, (), (Message))
NORVAK_TAGS(WaitExitError, {"Message", R"(json:",omitempty")"})

struct WaitResponse {
  // Look here before reading StatusCode, which starts at 0 and so reads as status 0 in a record
  // that was never filled.
  std::optional<WaitExitError> Error;
  int64_t StatusCode = 0;
};
BOOST_DESCRIBE_STRUCT(WaitResponse, (), (Error, StatusCode))
NORVAK_TAGS(WaitResponse, {"Error", R"(json:",omitempty")"})

struct UpdateResponse {
  Strings Warnings;
};
BOOST_DESCRIBE_STRUCT(UpdateResponse, (), (Warnings))

struct PruneReport {
  Strings ContainersDeleted;
  uint64_t SpaceReclaimed = 0;
};
BOOST_DESCRIBE_STRUCT(PruneReport, (), (ContainersDeleted, SpaceReclaimed))

struct TopResponse {
  // The outer vector holds rows, each a list of texts. Absent, present without rows and present
  // with rows are three different values.
  std::optional<std::vector<std::vector<std::string>>> Processes;
  Strings Titles;
};
BOOST_DESCRIBE_STRUCT(TopResponse, (), (Processes, Titles))

// 0 changed, 1 added, 2 deleted.
struct ChangeType {
  // Any value up to 255 can be held; kinds above 2 give an empty String().
  uint8_t value = 0;
  std::string String() const;  // "C", "A", "D", or empty for other kinds
  friend bool operator==(const ChangeType&, const ChangeType&) = default;
};
// inline gives the constants one definition across the files that include this header; compare a
// Kind with them through the operator above.
inline constexpr ChangeType ChangeModify{0};
inline constexpr ChangeType ChangeAdd{1};
inline constexpr ChangeType ChangeDelete{2};

struct FilesystemChange {
  ChangeType Kind;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(FilesystemChange, (), (Kind, Path))

struct PathStat {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  base::timefield::Time Mtime;
  std::string LinkTarget;
};
// The keys of this record start in lower case, so each member is tagged; a new one needs its tag
// as well as its place in the list.
BOOST_DESCRIBE_STRUCT(PathStat, (), (Name, Size, Mode, Mtime, LinkTarget))
NORVAK_TAGS(PathStat, {"Name", R"(json:"name")"}, {"Size", R"(json:"size")"}, {"Mode", R"(json:"mode")"},
            {"Mtime", R"(json:"mtime")"}, {"LinkTarget", R"(json:"linkTarget")"})

// ---- inspection ----

// Storage driver details (of a container or an image).
struct DriverData {
  StringMap Data;
  std::string Name;
  friend bool operator==(const DriverData&, const DriverData&) = default;
};
BOOST_DESCRIBE_STRUCT(DriverData, (), (Data, Name))

struct HealthcheckResult {
  base::timefield::Time Start;
  base::timefield::Time End;
  int64_t ExitCode = 0;
  std::string Output;
};
BOOST_DESCRIBE_STRUCT(HealthcheckResult, (), (Start, End, ExitCode, Output))

struct Health {
  std::string Status;
  int64_t FailingStreak = 0;
  // Two levels to test: the list may be absent, and a present list may contain absent results, so
  // check each element before reading it.
  std::optional<std::vector<std::optional<HealthcheckResult>>> Log;
};
BOOST_DESCRIBE_STRUCT(Health, (), (Status, FailingStreak, Log))

struct State {
  std::string Status;
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string Error;
  // Kept as text, not as the base::timefield::Time of HealthcheckResult, so parse these before
  // ordering them or taking a difference.
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<container::Health> Health;
};
BOOST_DESCRIBE_STRUCT(State, (),
                      (Status, Running, Paused, Restarting, OOMKilled, Dead, Pid, ExitCode, Error, StartedAt,
                       FinishedAt, Health))
NORVAK_TAGS(State, {"Health", R"(json:",omitempty")"})

struct MountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;
};
BOOST_DESCRIBE_STRUCT(MountPoint, (), (Type, Name, Source, Destination, Driver, Mode, RW, Propagation))
NORVAK_TAGS(MountPoint, {"Type", R"(json:",omitempty")"}, {"Name", R"(json:",omitempty")"},
            {"Driver", R"(json:",omitempty")"})

struct NetworkSettingsBase {
  std::string Bridge;
  std::string SandboxID;
  std::string SandboxKey;
  std::optional<nat::PortMap> Ports;
  bool HairpinMode = false;
  std::string LinkLocalIPv6Address;
  int64_t LinkLocalIPv6PrefixLen = 0;
  std::optional<std::vector<network::Address>> SecondaryIPAddresses;
  std::optional<std::vector<network::Address>> SecondaryIPv6Addresses;
};
BOOST_DESCRIBE_STRUCT(NetworkSettingsBase, (),
                      (Bridge, SandboxID, SandboxKey, Ports, HairpinMode, LinkLocalIPv6Address,
                       LinkLocalIPv6PrefixLen, SecondaryIPAddresses, SecondaryIPv6Addresses))

struct DefaultNetworkSettings {
  std::string EndpointID;
  std::string Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string MacAddress;
};
BOOST_DESCRIBE_STRUCT(DefaultNetworkSettings, (),
                      (EndpointID, Gateway, GlobalIPv6Address, GlobalIPv6PrefixLen, IPAddress, IPPrefixLen,
                       IPv6Gateway, MacAddress))

using EndpointsByNetwork = std::optional<std::map<std::string, std::optional<network::EndpointSettings>>>;

// Joins the two halves so that their fields read as members of one record. The bases share no
// member name; a name added to both would make plain access to it ambiguous.
struct NetworkSettings : NetworkSettingsBase, DefaultNetworkSettings {
  // May be absent as a whole, and a network's name may map to no settings, so test both before
  // use.
  EndpointsByNetwork Networks;
};
// The second argument lists the bases; without them a walk over the description could not reach
// the inherited fields.
BOOST_DESCRIBE_STRUCT(NetworkSettings, (NetworkSettingsBase, DefaultNetworkSettings), (Networks))

struct ContainerJSONBase {
  std::string ID;
  std::string Created;
  std::string Path;
  Strings Args;
  std::optional<container::State> State;
  std::string Image;
  std::string ResolvConfPath;
  std::string HostnamePath;
  std::string HostsPath;
  std::string LogPath;
  std::string Name;
  int64_t RestartCount = 0;
  std::string Driver;
  std::string Platform;
  std::string MountLabel;
  std::string ProcessLabel;
  std::string AppArmorProfile;
  Strings ExecIDs;
  std::optional<container::HostConfig> HostConfig;
  DriverData GraphDriver;
  // Optional, so a size of 0 stays distinct from a size not given; the plain integers in Summary
  // cannot tell the two apart.
  std::optional<int64_t> SizeRw;
  std::optional<int64_t> SizeRootFs;
};
BOOST_DESCRIBE_STRUCT(ContainerJSONBase, (),
                      (ID, Created, Path, Args, State, Image, ResolvConfPath, HostnamePath, HostsPath, LogPath, Name,
                       RestartCount, Driver, Platform, MountLabel, ProcessLabel, AppArmorProfile, ExecIDs, HostConfig,
                       GraphDriver, SizeRw, SizeRootFs))
NORVAK_TAGS(ContainerJSONBase, {"ID", R"(json:"Id")"}, {"SizeRw", R"(json:",omitempty")"},
            {"SizeRootFs", R"(json:",omitempty")"})

// The result of a container inspect: the base record's keys at the top level.
struct InspectResponse {
  // Holds ID, State, HostConfig and the other base fields, so code must test it before reading any
  // of them. In JSON it has no key of its own: in {"Id":"abc","Mounts":[]} the Id belongs inside
  // it and Mounts beside it.
  std::optional<container::ContainerJSONBase> ContainerJSONBase;
  std::optional<std::vector<MountPoint>> Mounts;
  std::optional<container::Config> Config;
  std::optional<container::NetworkSettings> NetworkSettings;
  std::optional<ocispec::Descriptor> ImageManifestDescriptor;
};
// The "-" tag stops the base record from appearing under a ContainerJSONBase key; the codec near
// the end of this header supplies its fields instead. The tag and that codec belong together, so
// change them as a pair.
BOOST_DESCRIBE_STRUCT(InspectResponse, (), (ContainerJSONBase, Mounts, Config, NetworkSettings, ImageManifestDescriptor))
NORVAK_TAGS(InspectResponse, {"ContainerJSONBase", R"(json:"-")"},
            {"ImageManifestDescriptor", R"(json:",omitempty")"})

// ---- listing ----

struct Port {
  std::string IP;
  uint16_t PrivatePort = 0;
  // 0 counts as empty under the tag, so a port with no public side travels without this key.
  uint16_t PublicPort = 0;
  std::string Type;
  friend bool operator==(const Port&, const Port&) = default;
};
BOOST_DESCRIBE_STRUCT(Port, (), (IP, PrivatePort, PublicPort, Type))
NORVAK_TAGS(Port, {"IP", R"(json:"IP,omitempty")"}, {"PublicPort", R"(json:",omitempty")"})

struct SummaryHostConfig {
  std::string NetworkMode;
  StringMap Annotations;
};
BOOST_DESCRIBE_STRUCT(SummaryHostConfig, (), (NetworkMode, Annotations))
NORVAK_TAGS(SummaryHostConfig, {"NetworkMode", R"(json:",omitempty")"}, {"Annotations", R"(json:",omitempty")"})

struct NetworkSettingsSummary {
  EndpointsByNetwork Networks;
};
BOOST_DESCRIBE_STRUCT(NetworkSettingsSummary, (), (Networks))

// One entry of a container list.
struct Summary {
  std::string ID;
  Strings Names;
  std::string Image;
  std::string ImageID;
  std::optional<ocispec::Descriptor> ImageManifestDescriptor;
  std::string Command;
  // A number, unlike the text in ContainerJSONBase::Created, so the two cannot be compared
  // directly.
  int64_t Created = 0;
  std::optional<std::vector<container::Port>> Ports;
  // With omitempty a 0 is left out, for SizeRootFs too, so the JSON does not show whether a size
  // was 0 or not given.
  int64_t SizeRw = 0;
  int64_t SizeRootFs = 0;
  StringMap Labels;
  // Plain text here, where ContainerJSONBase::State is a whole record.
  std::string State;
  std::string Status;
  SummaryHostConfig HostConfig;
  std::optional<NetworkSettingsSummary> NetworkSettings;
  std::optional<std::vector<MountPoint>> Mounts;
};
BOOST_DESCRIBE_STRUCT(Summary, (),
                      (ID, Names, Image, ImageID, ImageManifestDescriptor, Command, Created, Ports, SizeRw, SizeRootFs,
                       Labels, State, Status, HostConfig, NetworkSettings, Mounts))
NORVAK_TAGS(Summary, {"ID", R"(json:"Id")"}, {"ImageManifestDescriptor", R"(json:",omitempty")"},
            {"SizeRw", R"(json:",omitempty")"}, {"SizeRootFs", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::container

namespace norvak::base::json {

// ChangeType has no description, so this codec says how it travels: as its bare number, ChangeAdd
// becoming 1 and not an object with a value key.
template <>
struct Codec<engineclient::api::types::container::ChangeType> {
  static Error Encode(const engineclient::api::types::container::ChangeType& k, Writer& w) {
    return w.Value(k.value);
  }
  static Error Decode(std::string_view data, engineclient::api::types::container::ChangeType& k) {
    // Decodes straight into the byte and hands Unmarshal's error to the caller unchanged.
    return Unmarshal(data, k.value);
  }
};

// Ties the record to its embedded member. It has to stand before the extern declaration below,
// since a specialisation declared after a use that already instantiates the codec is an error.
template <>
struct Codec<engineclient::api::types::container::InspectResponse>
    : engineclient::api::types::container::EmbeddedOptionalCodec<
          engineclient::api::types::container::InspectResponse,
          engineclient::api::types::container::ContainerJSONBase,
          &engineclient::api::types::container::InspectResponse::ContainerJSONBase> {};

}  // namespace norvak::base::json

// Pairs with the NORVAK_JSON_INSTANTIATE lines in codecs.cpp, which compile these codecs once. A
// record listed here needs its line there as well, or files that use its codec have nothing to
// link against.
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::container::InspectResponse);
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::container::Summary);
