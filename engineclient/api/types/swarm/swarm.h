// The cluster itself: its settings, the node's view of it, and the requests that create, join and
// unlock one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/time.h"
#include "engineclient/api/types/swarm/common.h"

namespace norvak::engineclient::api::types::swarm {

// Describes the cluster-level records: a Spec nested from small config structs, the ClusterInfo
// and Swarm records that carry it, the init, join and unlock requests, and the Info view held by
// one node. Spec is shared by InitRequest and ClusterInfo, so a changed setting affects both what
// is sent and what is read. Swarm extends ClusterInfo by inheritance, which puts the join tokens
// after the inherited keys in the JSON.
struct OrchestrationConfig {
  // Optional so that an explicit 0 is kept apart from a limit that was not given.
  std::optional<int64_t> TaskHistoryRetentionLimit;
  friend bool operator==(const OrchestrationConfig&, const OrchestrationConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(OrchestrationConfig, (), (TaskHistoryRetentionLimit))
NORVAK_TAGS(OrchestrationConfig, {"TaskHistoryRetentionLimit", R"(json:",omitempty")"})

struct RaftConfig {
  uint64_t SnapshotInterval = 0;
  // Zero is treated in three ways in this struct. SnapshotInterval and LogEntriesForSlowFollowers
  // lose their keys at 0, KeepOldSnapshots loses its key just when unset, and the two tick counts
  // have no tag, so their 0 is written.
  std::optional<uint64_t> KeepOldSnapshots;
  uint64_t LogEntriesForSlowFollowers = 0;
  int64_t ElectionTick = 0;
  int64_t HeartbeatTick = 0;
  friend bool operator==(const RaftConfig&, const RaftConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(RaftConfig, (),
                      (SnapshotInterval, KeepOldSnapshots, LogEntriesForSlowFollowers, ElectionTick, HeartbeatTick))
NORVAK_TAGS(RaftConfig, {"SnapshotInterval", R"(json:",omitempty")"}, {"KeepOldSnapshots", R"(json:",omitempty")"},
            {"LogEntriesForSlowFollowers", R"(json:",omitempty")"})

struct DispatcherConfig {
  // Durations are encoded as whole nanoseconds, so five seconds becomes 5000000000. Zero drops the
  // key.
  base::Duration HeartbeatPeriod{0};
  friend bool operator==(const DispatcherConfig&, const DispatcherConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(DispatcherConfig, (), (HeartbeatPeriod))
NORVAK_TAGS(DispatcherConfig, {"HeartbeatPeriod", R"(json:",omitempty")"})

struct ExternalCA {
  std::string Protocol;
  std::string URL;
  // The one tagged member here; the three strings are written even when empty.
  StringMap Options;
  std::string CACert;
  friend bool operator==(const ExternalCA&, const ExternalCA&) = default;
};
BOOST_DESCRIBE_STRUCT(ExternalCA, (), (Protocol, URL, Options, CACert))
NORVAK_TAGS(ExternalCA, {"Options", R"(json:",omitempty")"})

struct CAConfig {
  base::Duration NodeCertExpiry{0};
  std::vector<ExternalCA> ExternalCAs;
  std::string SigningCACert;
  std::string SigningCAKey;
  // With omitempty on a plain integer, 0 and "not given" look the same in the JSON.
  uint64_t ForceRotate = 0;
  friend bool operator==(const CAConfig&, const CAConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(CAConfig, (), (NodeCertExpiry, ExternalCAs, SigningCACert, SigningCAKey, ForceRotate))
NORVAK_TAGS(CAConfig, {"NodeCertExpiry", R"(json:",omitempty")"}, {"ExternalCAs", R"(json:",omitempty")"},
            {"SigningCACert", R"(json:",omitempty")"}, {"SigningCAKey", R"(json:",omitempty")"},
            {"ForceRotate", R"(json:",omitempty")"})

struct TaskDefaults {
  // Driver needs no swarm:: prefix here because the member has a different name from its type.
  std::optional<Driver> LogDriver;
  friend bool operator==(const TaskDefaults&, const TaskDefaults&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskDefaults, (), (LogDriver))
NORVAK_TAGS(TaskDefaults, {"LogDriver", R"(json:",omitempty")"})

struct EncryptionConfig {
  bool AutoLockManagers = false;
  friend bool operator==(const EncryptionConfig&, const EncryptionConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(EncryptionConfig, (), (AutoLockManagers))

struct Spec : Annotations {
  // Spec has no tags, so its six setting keys are written even for a default object; an
  // OrchestrationConfig with no limit, for example, appears as an empty object.
  OrchestrationConfig Orchestration;
  RaftConfig Raft;
  DispatcherConfig Dispatcher;
  swarm::CAConfig CAConfig;
  swarm::TaskDefaults TaskDefaults;
  swarm::EncryptionConfig EncryptionConfig;
  friend bool operator==(const Spec&, const Spec&) = default;
};
BOOST_DESCRIBE_STRUCT(Spec, (Annotations), (Orchestration, Raft, Dispatcher, CAConfig, TaskDefaults, EncryptionConfig))

struct TLSInfo {
  std::string TrustRoot;
  // Byte vectors are written as base64 text, unlike TrustRoot, which stays a plain string.
  std::vector<uint8_t> CertIssuerSubject;
  std::vector<uint8_t> CertIssuerPublicKey;
  friend bool operator==(const TLSInfo&, const TLSInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(TLSInfo, (), (TrustRoot, CertIssuerSubject, CertIssuerPublicKey))
NORVAK_TAGS(TLSInfo, {"TrustRoot", R"(json:",omitempty")"}, {"CertIssuerSubject", R"(json:",omitempty")"},
            {"CertIssuerPublicKey", R"(json:",omitempty")"})

struct ClusterInfo : ObjectID, Meta {
  swarm::Spec Spec;
  swarm::TLSInfo TLSInfo;
  bool RootRotationInProgress = false;
  // Untagged, so the key is present even when the list is null.
  NullableStrings DefaultAddrPool;
  uint32_t SubnetSize = 0;
  uint32_t DataPathPort = 0;
  friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(ClusterInfo, (ObjectID, Meta),
                      (Spec, TLSInfo, RootRotationInProgress, DefaultAddrPool, SubnetSize, DataPathPort))

struct JoinTokens {
  std::string Worker;
  std::string Manager;
  friend bool operator==(const JoinTokens&, const JoinTokens&) = default;
};
BOOST_DESCRIBE_STRUCT(JoinTokens, (), (Worker, Manager))

struct Swarm : ClusterInfo {
  swarm::JoinTokens JoinTokens;
  friend bool operator==(const Swarm&, const Swarm&) = default;
};
BOOST_DESCRIBE_STRUCT(Swarm, (ClusterInfo), (JoinTokens))

struct InitRequest {
  // The request has no tags, so empty strings, false and 0 are all sent explicitly. It also
  // defines no operator==, so a test must compare its members or its JSON.
  std::string ListenAddr;
  std::string AdvertiseAddr;
  std::string DataPathAddr;
  uint32_t DataPathPort = 0;
  bool ForceNewCluster = false;
  swarm::Spec Spec;
  // Separate from Spec.EncryptionConfig.AutoLockManagers; nothing here copies one into the other,
  // so a caller has to decide about both.
  bool AutoLockManagers = false;
  std::string Availability;
  NullableStrings DefaultAddrPool;
  uint32_t SubnetSize = 0;
};
BOOST_DESCRIBE_STRUCT(InitRequest, (),
                      (ListenAddr, AdvertiseAddr, DataPathAddr, DataPathPort, ForceNewCluster, Spec, AutoLockManagers,
                       Availability, DefaultAddrPool, SubnetSize))

struct JoinRequest {
  std::string ListenAddr;
  std::string AdvertiseAddr;
  std::string DataPathAddr;
  NullableStrings RemoteAddrs;
  std::string JoinToken;
  std::string Availability;
};
BOOST_DESCRIBE_STRUCT(JoinRequest, (),
                      (ListenAddr, AdvertiseAddr, DataPathAddr, RemoteAddrs, JoinToken, Availability))

struct UnlockRequest {
  std::string UnlockKey;
};
BOOST_DESCRIBE_STRUCT(UnlockRequest, (), (UnlockKey))

// Sent as query parameters of a cluster update, never as JSON.
struct UpdateFlags {
  // The defaults ask for no rotation. With no description on this struct, a new flag has to be
  // added by hand wherever the query is built.
  bool RotateWorkerToken = false;
  bool RotateManagerToken = false;
  bool RotateManagerUnlockKey = false;
};

struct Peer {
  std::string NodeID;
  std::string Addr;
  friend bool operator==(const Peer&, const Peer&) = default;
};
BOOST_DESCRIBE_STRUCT(Peer, (), (NodeID, Addr))

// The node's view of the cluster, inside the engine's system information.
struct Info {
  std::string NodeID;
  std::string NodeAddr;
  std::string LocalNodeState;
  bool ControlAvailable = false;
  std::string Error;
  // An unset list stays distinct from an empty one, and without an omitempty tag the key is
  // written as null when unset.
  std::optional<std::vector<Peer>> RemoteManagers;
  int64_t Nodes = 0;
  int64_t Managers = 0;
  // A ClusterInfo rather than a Swarm, so the join tokens are not part of this view. The key is
  // dropped when unset.
  std::optional<ClusterInfo> Cluster;
  std::vector<std::string> Warnings;
  friend bool operator==(const Info&, const Info&) = default;
};
BOOST_DESCRIBE_STRUCT(Info, (),
                      (NodeID, NodeAddr, LocalNodeState, ControlAvailable, Error, RemoteManagers, Nodes, Managers,
                       Cluster, Warnings))
NORVAK_TAGS(Info, {"Nodes", R"(json:",omitempty")"}, {"Managers", R"(json:",omitempty")"},
            {"Cluster", R"(json:",omitempty")"}, {"Warnings", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::swarm
