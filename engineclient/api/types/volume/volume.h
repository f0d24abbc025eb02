// Volume records of the engine API, among them the cluster volume's specification and state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "engineclient/api/types/filters/filters.h"
#include "engineclient/api/types/swarm/common.h"

namespace norvak::engineclient::api::types::volume {

using StringMap = std::map<std::string, std::string>;

struct Topology {
  StringMap Segments;
};
BOOST_DESCRIBE_STRUCT(Topology, (), (Segments))
NORVAK_TAGS(Topology, {"Segments", R"(json:",omitempty")"})

struct TopologyRequirement {
  std::vector<Topology> Requisite;
  std::vector<Topology> Preferred;
};
BOOST_DESCRIBE_STRUCT(TopologyRequirement, (), (Requisite, Preferred))
NORVAK_TAGS(TopologyRequirement, {"Requisite", R"(json:",omitempty")"}, {"Preferred", R"(json:",omitempty")"})

struct TypeMount {
  std::string FsType;
  std::vector<std::string> MountFlags;
};
BOOST_DESCRIBE_STRUCT(TypeMount, (), (FsType, MountFlags))
NORVAK_TAGS(TypeMount, {"FsType", R"(json:",omitempty")"}, {"MountFlags", R"(json:",omitempty")"})

// Its presence asks for block access; written as {}.
struct TypeBlock {};
BOOST_DESCRIBE_STRUCT(TypeBlock, (), ())

struct AccessMode {
  std::string Scope;    // carried as given
  std::string Sharing;  // carried as given
  std::optional<TypeMount> MountVolume;
  std::optional<TypeBlock> BlockVolume;
};
BOOST_DESCRIBE_STRUCT(AccessMode, (), (Scope, Sharing, MountVolume, BlockVolume))
NORVAK_TAGS(AccessMode, {"Scope", R"(json:",omitempty")"}, {"Sharing", R"(json:",omitempty")"},
            {"MountVolume", R"(json:",omitempty")"}, {"BlockVolume", R"(json:",omitempty")"})

struct CapacityRange {
  int64_t RequiredBytes = 0;
  int64_t LimitBytes = 0;
};
BOOST_DESCRIBE_STRUCT(CapacityRange, (), (RequiredBytes, LimitBytes))

struct Secret {
  std::string Key;
  std::string Secret;
};
BOOST_DESCRIBE_STRUCT(Secret, (), (Key, Secret))

struct ClusterVolumeSpec {
  std::string Group;
  std::optional<volume::AccessMode> AccessMode;
  std::optional<TopologyRequirement> AccessibilityRequirements;
  std::optional<volume::CapacityRange> CapacityRange;
  std::vector<volume::Secret> Secrets;
  std::string Availability;  // carried as given
};
BOOST_DESCRIBE_STRUCT(ClusterVolumeSpec, (),
                      (Group, AccessMode, AccessibilityRequirements, CapacityRange, Secrets, Availability))
NORVAK_TAGS(ClusterVolumeSpec, {"Group", R"(json:",omitempty")"}, {"AccessMode", R"(json:",omitempty")"},
            {"AccessibilityRequirements", R"(json:",omitempty")"}, {"CapacityRange", R"(json:",omitempty")"},
            {"Secrets", R"(json:",omitempty")"}, {"Availability", R"(json:",omitempty")"})

struct PublishStatus {
  std::string NodeID;
  std::string State;  // carried as given
  StringMap PublishContext;
};
BOOST_DESCRIBE_STRUCT(PublishStatus, (), (NodeID, State, PublishContext))
NORVAK_TAGS(PublishStatus, {"NodeID", R"(json:",omitempty")"}, {"State", R"(json:",omitempty")"},
            {"PublishContext", R"(json:",omitempty")"})

struct Info {
  int64_t CapacityBytes = 0;
  StringMap VolumeContext;
  std::string VolumeID;
  std::vector<Topology> AccessibleTopology;
};
BOOST_DESCRIBE_STRUCT(Info, (), (CapacityBytes, VolumeContext, VolumeID, AccessibleTopology))
NORVAK_TAGS(Info, {"CapacityBytes", R"(json:",omitempty")"}, {"VolumeContext", R"(json:",omitempty")"},
            {"VolumeID", R"(json:",omitempty")"}, {"AccessibleTopology", R"(json:",omitempty")"})

// The identifier and the metadata come first, at the top level of the object.
struct ClusterVolume : swarm::ObjectID, swarm::Meta {
  ClusterVolumeSpec Spec;
  std::vector<std::optional<volume::PublishStatus>> PublishStatus;
  std::optional<volume::Info> Info;
};
BOOST_DESCRIBE_STRUCT(ClusterVolume, (swarm::ObjectID, swarm::Meta), (Spec, PublishStatus, Info))
NORVAK_TAGS(ClusterVolume, {"PublishStatus", R"(json:",omitempty")"}, {"Info", R"(json:",omitempty")"})

struct CreateOptions {
  std::optional<volume::ClusterVolumeSpec> ClusterVolumeSpec;
  std::string Driver;
  StringMap DriverOpts;
  StringMap Labels;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CreateOptions, (), (ClusterVolumeSpec, Driver, DriverOpts, Labels, Name))
NORVAK_TAGS(CreateOptions, {"ClusterVolumeSpec", R"(json:",omitempty")"}, {"Driver", R"(json:",omitempty")"},
            {"DriverOpts", R"(json:",omitempty")"}, {"Labels", R"(json:",omitempty")"},
            {"Name", R"(json:",omitempty")"})

struct UsageData {
  int64_t RefCount = 0;
  int64_t Size = 0;
};
BOOST_DESCRIBE_STRUCT(UsageData, (), (RefCount, Size))

// One volume as the engine reports it.
struct Volume {
  std::optional<volume::ClusterVolume> ClusterVolume;
  std::string CreatedAt;
  std::string Driver;
  std::optional<StringMap> Labels;
  std::string Mountpoint;
  std::string Name;
  std::optional<StringMap> Options;
  std::string Scope;
  std::map<std::string, base::json::Any> Status;
  std::optional<volume::UsageData> UsageData;
};
BOOST_DESCRIBE_STRUCT(Volume, (),
                      (ClusterVolume, CreatedAt, Driver, Labels, Mountpoint, Name, Options, Scope, Status, UsageData))
NORVAK_TAGS(Volume, {"ClusterVolume", R"(json:",omitempty")"}, {"CreatedAt", R"(json:",omitempty")"},
            {"Status", R"(json:",omitempty")"}, {"UsageData", R"(json:",omitempty")"})

struct ListOptions {
  filters::Args Filters;
};

struct ListResponse {
  std::optional<std::vector<std::optional<Volume>>> Volumes;
  std::optional<std::vector<std::string>> Warnings;
};
BOOST_DESCRIBE_STRUCT(ListResponse, (), (Volumes, Warnings))

struct PruneReport {
  std::optional<std::vector<std::string>> VolumesDeleted;
  uint64_t SpaceReclaimed = 0;
};
BOOST_DESCRIBE_STRUCT(PruneReport, (), (VolumesDeleted, SpaceReclaimed))

struct UpdateOptions {
  std::optional<ClusterVolumeSpec> Spec;
};
BOOST_DESCRIBE_STRUCT(UpdateOptions, (), (Spec))
NORVAK_TAGS(UpdateOptions, {"Spec", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::volume
