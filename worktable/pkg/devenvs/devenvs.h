// The development-environment record: what the store keeps, the REST API returns and the
// manager changes, with the names and paths derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"
#include "engineclient/api/types/mount/mount.h"

namespace norvak::worktable::devenvs {

// An environment's identifier. Lookups compare its normal form (String), so " ABC " and "abc"
// name the same environment.
struct ID {
  std::string value;

  // Trimmed and lower-cased.
  std::string String() const;
  friend bool operator==(const ID&, const ID&) = default;
};

struct State {
  std::string Status;
  std::string Reason;
  friend bool operator==(const State&, const State&) = default;
};
BOOST_DESCRIBE_STRUCT(State, (), (Status, Reason))
NORVAK_TAGS(State, {"Status", R"(json:"status")"}, {"Reason", R"(json:"reason")"})

// Where an environment's code comes from.
inline constexpr std::string_view kSourceGit = "git";
inline constexpr std::string_view kSourceFS = "fs";
// The label every environment's containers carry.
inline constexpr std::string_view kLabel = "com.norvak.devenvironments=true";
// Where the environment's code is mounted in its containers.
inline constexpr std::string_view kCodeFolder = "/com.norvak.devenvironments.code";
// The image of the short-lived containers that clone, copy and read an environment's code:
// Git, its credential and SSH relays, and a shell with the small tools.
inline constexpr std::string_view kGitHelperImage = "norvak/dev-environments-git-helper:5b1e0c7d9a2f";

// The broken invariant of a record whose working folder the manager never set.
inline constexpr std::string_view kWorkingDirNotSet = "DevEnv.WorkingDir not set";

struct DevEnv {
  devenvs::ID ID;
  std::string Name;
  devenvs::State State;
  std::string Source;
  std::string Repository;
  std::vector<std::string> Labels;
  std::string HostDir;
  std::string WorkingDir;
  std::string CreationDate;
  std::string CloningDate;
  std::string SubDirectory;
  // Only in records of earlier versions: "single", "localsingle" and "image" are
  // single-container environments, anything else (or nothing) a Compose one.
  std::string LegacyType;
  friend bool operator==(const DevEnv&, const DevEnv&) = default;

  // "volume-<name>": the engine volume of an environment without a host folder.
  std::string VolumeName() const;
  // "vsCodeServerVolume-<name>": the editor's server files.
  std::string IDEVolume() const;
  // The host folder bound, or the volume, at kCodeFolder.
  engineclient::api::types::mount::Mount SourceMount() const;
  bool IsLocal() const { return !HostDir.empty(); }
  // HostDir, else WorkingDir/repository.
  base::Result<std::string> RepositoryWorkingDir() const;
  // The project folder on the host and in a container. The sub-folder comes from a pasted
  // address, so it is taken as a path beneath the repository: ".." never leads out of it.
  base::Result<std::string> ProjectPathHost() const;
  std::string ProjectPathContainer() const;
  base::Result<std::string> ProjectComposeFilePath() const;
  base::Result<std::string> WorkComposeFilePath() const;
  // The project's Compose files that exist: the main file, the override, then compose-dev.yaml.
  base::Result<std::vector<std::string>> ComposeFiles() const;
};
BOOST_DESCRIBE_STRUCT(DevEnv, (),
                      (ID, Name, State, Source, Repository, Labels, HostDir, WorkingDir, CreationDate, CloningDate,
                       SubDirectory, LegacyType))
NORVAK_TAGS(DevEnv, {"ID", R"(json:"id")"}, {"Name", R"(json:"name")"}, {"State", R"(json:"state")"},
            {"Source", R"(json:"source")"}, {"Repository", R"(json:"repository")"}, {"Labels", R"(json:"labels")"},
            {"HostDir", R"(json:"hostDir,omitempty")"}, {"WorkingDir", R"(json:"workingDir")"},
            {"CreationDate", R"(json:"CreationDate")"}, {"CloningDate", R"(json:"CloningDate")"},
            {"SubDirectory", R"(json:"subDirectory")"}, {"LegacyType", R"(json:"origin,omitempty")"})

// A new record: a fresh identifier, the name made safe, the one label, created now.
DevEnv NewEnv(std::string_view name, std::string_view source);

// "key=value" → key: value (the value may hold "="), "key" → key: "". A later key wins.
std::map<std::string, std::string> SliceToLabelMap(const std::vector<std::string>& labels);

// Language name → the default base image of a development container.
const std::map<std::string, std::string>& BaseImages();

// RFC 3339 to the second in the zone offsetSeconds east of UTC ("Z" for 0), the form of the
// records' dates.
std::string FormatRFC3339InZone(int64_t unixSeconds, int offsetSeconds);
// The local zone's offset at that instant.
int LocalZoneOffset(int64_t unixSeconds);
// The user's home (from the user account), ".norvak", "devenvironments": where the records,
// the environments' folders and the settings are kept.
base::Result<std::string> EnvironmentsFolder();

// Now in the local zone, as records write their dates.
std::string LocalRFC3339Now();

}  // namespace norvak::worktable::devenvs

namespace norvak::base::json {

// An identifier is written as its plain string, straight into the answer: a list of many
// records writes one per record.
template <>
struct Codec<worktable::devenvs::ID> {
  static Error Encode(const worktable::devenvs::ID& id, Writer& w);
  static Error Decode(std::string_view data, worktable::devenvs::ID& id);
};

}  // namespace norvak::base::json
