// Cluster tasks: what a task runs (a container or a plug-in), where and how, and its state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/time.h"
#include "engineclient/api/types/container/config.h"
#include "engineclient/api/types/mount/mount.h"
#include "engineclient/api/types/swarm/common.h"
#include "engineclient/api/types/swarm/network.h"
#include "engineclient/api/types/swarm/node.h"
#include "engineclient/api/types/swarm/runtime/plugin.h"
#include "engineclient/units/units.h"

namespace norvak::engineclient::api::types::swarm {

using NullableDuration = std::optional<base::Duration>;

// Builds up the description of a task from small option structs to TaskSpec, and then the Task
// record that adds identity, placement and state. A TaskSpec holds an optional container, plug-in
// or network attachment payload beside its resource, restart and placement rules. Task carries
// that spec together with a TaskStatus, so what was asked for and what was observed stay in
// separate members. Each struct is described for the codec, and the tags settle whether an empty
// value is dropped or written. Service specs embed TaskSpec, so a change here alters their JSON
// too.
struct CredentialSpec {
  std::string Config;
  std::string File;
  std::string Registry;
  friend bool operator==(const CredentialSpec&, const CredentialSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(CredentialSpec, (), (Config, File, Registry))

struct SELinuxContext {
  bool Disable = false;
  std::string User;
  std::string Role;
  std::string Type;
  std::string Level;
  friend bool operator==(const SELinuxContext&, const SELinuxContext&) = default;
};
BOOST_DESCRIBE_STRUCT(SELinuxContext, (), (Disable, User, Role, Type, Level))

struct SeccompOpts {
  std::string Mode;
  // Raw bytes, encoded as base64 text; an empty profile drops the key.
  std::vector<uint8_t> Profile;
  friend bool operator==(const SeccompOpts&, const SeccompOpts&) = default;
};
BOOST_DESCRIBE_STRUCT(SeccompOpts, (), (Mode, Profile))
NORVAK_TAGS(SeccompOpts, {"Mode", R"(json:",omitempty")"}, {"Profile", R"(json:",omitempty")"})

struct AppArmorOpts {
  std::string Mode;
  friend bool operator==(const AppArmorOpts&, const AppArmorOpts&) = default;
};
BOOST_DESCRIBE_STRUCT(AppArmorOpts, (), (Mode))
NORVAK_TAGS(AppArmorOpts, {"Mode", R"(json:",omitempty")"})

struct Privileges {
  // The optionals here are not treated alike. CredentialSpec and SELinuxContext have no tag, so
  // their keys stay with null when unset, while Seccomp and AppArmor vanish. NoNewPrivileges is
  // written even when false.
  std::optional<swarm::CredentialSpec> CredentialSpec;
  std::optional<swarm::SELinuxContext> SELinuxContext;
  std::optional<SeccompOpts> Seccomp;
  std::optional<AppArmorOpts> AppArmor;
  bool NoNewPrivileges = false;
  friend bool operator==(const Privileges&, const Privileges&) = default;
};
BOOST_DESCRIBE_STRUCT(Privileges, (), (CredentialSpec, SELinuxContext, Seccomp, AppArmor, NoNewPrivileges))
NORVAK_TAGS(Privileges, {"Seccomp", R"(json:",omitempty")"}, {"AppArmor", R"(json:",omitempty")"})

struct DNSConfig {
  std::vector<std::string> Nameservers;
  std::vector<std::string> Search;
  std::vector<std::string> Options;
  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(DNSConfig, (), (Nameservers, Search, Options))
NORVAK_TAGS(DNSConfig, {"Nameservers", R"(json:",omitempty")"}, {"Search", R"(json:",omitempty")"},
            {"Options", R"(json:",omitempty")"})

struct SecretReferenceFileTarget {
  // No tags in this struct, so each member is written even when it is empty or 0.
  std::string Name;
  std::string UID;
  std::string GID;
  // JSON numbers are decimal, so octal 0444 is written as 292 (4*64 + 4*8 + 4).
  uint32_t Mode = 0;  // file mode bits
  friend bool operator==(const SecretReferenceFileTarget&, const SecretReferenceFileTarget&) = default;
};
BOOST_DESCRIBE_STRUCT(SecretReferenceFileTarget, (), (Name, UID, GID, Mode))

struct SecretReference {
  // Untagged, so an unset target keeps its key with null. ConfigReference differs: its File key is
  // dropped.
  std::optional<SecretReferenceFileTarget> File;
  std::string SecretID;
  std::string SecretName;
  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};
BOOST_DESCRIBE_STRUCT(SecretReference, (), (File, SecretID, SecretName))

struct ConfigReferenceFileTarget {
  std::string Name;
  std::string UID;
  std::string GID;
  // Encoded in decimal as for secrets: octal 0400 becomes 256.
  uint32_t Mode = 0;  // file mode bits
  friend bool operator==(const ConfigReferenceFileTarget&, const ConfigReferenceFileTarget&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigReferenceFileTarget, (), (Name, UID, GID, Mode))

struct ConfigReferenceRuntimeTarget {
  // A marker with no data; being engaged in ConfigReference is what it conveys.
  friend bool operator==(const ConfigReferenceRuntimeTarget&, const ConfigReferenceRuntimeTarget&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigReferenceRuntimeTarget, (), ())

struct ConfigReference {
  // File and Runtime are alternative targets told apart by which optional is engaged, and the
  // struct does not check that just one is. With Runtime set alone the result is
  // {"Runtime":{},"ConfigID":"","ConfigName":""}, because the two strings carry no tag.
  std::optional<ConfigReferenceFileTarget> File;
  std::optional<ConfigReferenceRuntimeTarget> Runtime;
  std::string ConfigID;
  std::string ConfigName;
  friend bool operator==(const ConfigReference&, const ConfigReference&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigReference, (), (File, Runtime, ConfigID, ConfigName))
NORVAK_TAGS(ConfigReference, {"File", R"(json:",omitempty")"}, {"Runtime", R"(json:",omitempty")"})

struct ContainerSpec {
  // Each member of this struct has an omitempty tag, so a default ContainerSpec encodes as an
  // empty object. A member added without a tag would show up in the JSON of every container spec.
  std::string Image;
  // Empty labels drop the key here, unlike the Labels of Annotations, which are written as null.
  StringMap Labels;
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::string Hostname;
  std::vector<std::string> Env;
  std::string Dir;
  std::string User;
  std::vector<std::string> Groups;
  // Several members below share their type's name, which is why those types are written with the
  // swarm:: prefix.
  std::optional<swarm::Privileges> Privileges;
  // Three states: unset leaves the key out, while true and false are both explicit choices. A
  // plain bool with omitempty could not express the explicit false.
  std::optional<bool> Init;
  std::string StopSignal;
  // For these three plain flags false is the same as absent in the JSON, so a reader gets false
  // from either.
  bool TTY = false;
  bool OpenStdin = false;
  bool ReadOnly = false;
  std::vector<mount::Mount> Mounts;
  // Optional keeps an explicit zero period apart from no period. A value of three seconds is
  // written as 3000000000.
  NullableDuration StopGracePeriod;
  std::optional<container::HealthcheckConfig> Healthcheck;
  std::vector<std::string> Hosts;
  std::optional<swarm::DNSConfig> DNSConfig;
  std::vector<SecretReference> Secrets;
  std::vector<ConfigReference> Configs;
  std::string Isolation;
  StringMap Sysctls;
  std::vector<std::string> CapabilityAdd;
  std::vector<std::string> CapabilityDrop;
  std::vector<units::Ulimit> Ulimits;
  // Signed, so negative adjustments are representable; 0 drops the key.
  int64_t OomScoreAdj = 0;
  friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;
};
// The struct, this list and the tags below have to be kept in step. A member absent from this list
// is not encoded, and one absent from the tags is encoded even when empty.
BOOST_DESCRIBE_STRUCT(ContainerSpec, (),
                      (Image, Labels, Command, Args, Hostname, Env, Dir, User, Groups, Privileges, Init, StopSignal,
                       TTY, OpenStdin, ReadOnly, Mounts, StopGracePeriod, Healthcheck, Hosts, DNSConfig, Secrets,
                       Configs, Isolation, Sysctls, CapabilityAdd, CapabilityDrop, Ulimits, OomScoreAdj))
NORVAK_TAGS(ContainerSpec, {"Image", R"(json:",omitempty")"}, {"Labels", R"(json:",omitempty")"},
            {"Command", R"(json:",omitempty")"}, {"Args", R"(json:",omitempty")"},
            {"Hostname", R"(json:",omitempty")"}, {"Env", R"(json:",omitempty")"}, {"Dir", R"(json:",omitempty")"},
            {"User", R"(json:",omitempty")"}, {"Groups", R"(json:",omitempty")"},
            {"Privileges", R"(json:",omitempty")"}, {"Init", R"(json:",omitempty")"},
            {"StopSignal", R"(json:",omitempty")"}, {"TTY", R"(json:",omitempty")"},
            {"OpenStdin", R"(json:",omitempty")"}, {"ReadOnly", R"(json:",omitempty")"},
            {"Mounts", R"(json:",omitempty")"}, {"StopGracePeriod", R"(json:",omitempty")"},
            {"Healthcheck", R"(json:",omitempty")"}, {"Hosts", R"(json:",omitempty")"},
            {"DNSConfig", R"(json:",omitempty")"}, {"Secrets", R"(json:",omitempty")"},
            {"Configs", R"(json:",omitempty")"}, {"Isolation", R"(json:",omitempty")"},
            {"Sysctls", R"(json:",omitempty")"}, {"CapabilityAdd", R"(json:",omitempty")"},
            {"CapabilityDrop", R"(json:",omitempty")"}, {"Ulimits", R"(json:",omitempty")"},
            {"OomScoreAdj", R"(json:",omitempty")"})

struct NetworkAttachmentSpec {
  std::string ContainerID;
  friend bool operator==(const NetworkAttachmentSpec&, const NetworkAttachmentSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(NetworkAttachmentSpec, (), (ContainerID))

struct Limit {
  // All three limits lose their key at 0, so a zero limit cannot be told from one that was not
  // given.
  int64_t NanoCPUs = 0;
  int64_t MemoryBytes = 0;
  int64_t Pids = 0;
  friend bool operator==(const Limit&, const Limit&) = default;
};
BOOST_DESCRIBE_STRUCT(Limit, (), (NanoCPUs, MemoryBytes, Pids))
NORVAK_TAGS(Limit, {"NanoCPUs", R"(json:",omitempty")"}, {"MemoryBytes", R"(json:",omitempty")"},
            {"Pids", R"(json:",omitempty")"})

struct ResourceRequirements {
  // The two sides have different types: Limit is declared above, while Resources comes from an
  // included header. A field added to one does not appear in the other.
  std::optional<Limit> Limits;
  std::optional<Resources> Reservations;
  friend bool operator==(const ResourceRequirements&, const ResourceRequirements&) = default;
};
BOOST_DESCRIBE_STRUCT(ResourceRequirements, (), (Limits, Reservations))
NORVAK_TAGS(ResourceRequirements, {"Limits", R"(json:",omitempty")"}, {"Reservations", R"(json:",omitempty")"})

struct RestartPolicy {
  std::string Condition;
  // Delay, MaxAttempts and Window are optional so that an explicit 0 can be sent; an unset one
  // drops its key.
  NullableDuration Delay;
  std::optional<uint64_t> MaxAttempts;
  NullableDuration Window;
  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(RestartPolicy, (), (Condition, Delay, MaxAttempts, Window))
NORVAK_TAGS(RestartPolicy, {"Condition", R"(json:",omitempty")"}, {"Delay", R"(json:",omitempty")"},
            {"MaxAttempts", R"(json:",omitempty")"}, {"Window", R"(json:",omitempty")"})

struct SpreadOver {
  std::string SpreadDescriptor;
  friend bool operator==(const SpreadOver&, const SpreadOver&) = default;
};
BOOST_DESCRIBE_STRUCT(SpreadOver, (), (SpreadDescriptor))

struct PlacementPreference {
  // Has no tag, so a preference without a Spread still writes the key, with null.
  std::optional<SpreadOver> Spread;
  friend bool operator==(const PlacementPreference&, const PlacementPreference&) = default;
};
BOOST_DESCRIBE_STRUCT(PlacementPreference, (), (Spread))

struct Placement {
  std::vector<std::string> Constraints;
  std::vector<PlacementPreference> Preferences;
  // A plain count with omitempty, so 0 means the same as leaving it out.
  uint64_t MaxReplicas = 0;
  std::vector<Platform> Platforms;
  friend bool operator==(const Placement&, const Placement&) = default;
};
BOOST_DESCRIBE_STRUCT(Placement, (), (Constraints, Preferences, MaxReplicas, Platforms))
NORVAK_TAGS(Placement, {"Constraints", R"(json:",omitempty")"}, {"Preferences", R"(json:",omitempty")"},
            {"MaxReplicas", R"(json:",omitempty")"}, {"Platforms", R"(json:",omitempty")"})

// The runtimes that services examine.
inline constexpr std::string_view RuntimeContainer = "container";
// The text to put in TaskSpec::Runtime; the test sets this value alongside an engaged PluginSpec.
inline constexpr std::string_view RuntimePlugin = "plugin";

struct TaskSpec {
  // The payload is given by whichever of the first three optionals is engaged, and Runtime names
  // the kind as text. Nothing here ties the two together, so code that sets a PluginSpec has to
  // set Runtime as well.
  std::optional<swarm::ContainerSpec> ContainerSpec;
  std::optional<runtime::PluginSpec> PluginSpec;
  std::optional<swarm::NetworkAttachmentSpec> NetworkAttachmentSpec;
  // Within this struct the plain name Resources means this member, not the type of that name used
  // by ResourceRequirements.
  std::optional<ResourceRequirements> Resources;
  std::optional<swarm::RestartPolicy> RestartPolicy;
  std::optional<swarm::Placement> Placement;
  std::vector<NetworkAttachmentConfig> Networks;
  std::optional<Driver> LogDriver;
  // The one member without a tag, so a default TaskSpec encodes as {"ForceUpdate":0} rather than
  // as an empty object.
  uint64_t ForceUpdate = 0;
  std::string Runtime;
  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskSpec, (),
                      (ContainerSpec, PluginSpec, NetworkAttachmentSpec, Resources, RestartPolicy, Placement,
                       Networks, LogDriver, ForceUpdate, Runtime))
NORVAK_TAGS(TaskSpec, {"ContainerSpec", R"(json:",omitempty")"}, {"PluginSpec", R"(json:",omitempty")"},
            {"NetworkAttachmentSpec", R"(json:",omitempty")"}, {"Resources", R"(json:",omitempty")"},
            {"RestartPolicy", R"(json:",omitempty")"}, {"Placement", R"(json:",omitempty")"},
            {"Networks", R"(json:",omitempty")"}, {"LogDriver", R"(json:",omitempty")"},
            {"Runtime", R"(json:",omitempty")"})

struct ContainerStatus {
  std::string ContainerID;
  // Untagged, so a PID or an ExitCode of 0 is written out, which keeps an exit with code 0
  // visible.
  int64_t PID = 0;
  int64_t ExitCode = 0;
  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(ContainerStatus, (), (ContainerID, PID, ExitCode))

struct PortConfig {
  // Declared in this header because PortStatus below needs it; EndpointSpec and Endpoint in
  // service.h reach it by including this one. Each member is tagged, so a port that is not set is
  // left out instead of sent as 0.
  std::string Name;
  std::string Protocol;
  uint32_t TargetPort = 0;
  uint32_t PublishedPort = 0;
  std::string PublishMode;
  friend bool operator==(const PortConfig&, const PortConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(PortConfig, (), (Name, Protocol, TargetPort, PublishedPort, PublishMode))
NORVAK_TAGS(PortConfig, {"Name", R"(json:",omitempty")"}, {"Protocol", R"(json:",omitempty")"},
            {"TargetPort", R"(json:",omitempty")"}, {"PublishedPort", R"(json:",omitempty")"},
            {"PublishMode", R"(json:",omitempty")"})

struct PortStatus {
  std::vector<PortConfig> Ports;
  friend bool operator==(const PortStatus&, const PortStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(PortStatus, (), (Ports))
NORVAK_TAGS(PortStatus, {"Ports", R"(json:",omitempty")"})

struct TaskStatus {
  // Untagged, so a status that was not filled in still writes the zero time, 0001-01-01T00:00:00Z.
  Time Timestamp;
  std::string State;
  std::string Message;
  std::string Err;
  // Unset drops the key, whereas PortStatus is held by value with no tag and appears as an empty
  // object when it has no ports.
  std::optional<swarm::ContainerStatus> ContainerStatus;
  swarm::PortStatus PortStatus;
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(TaskStatus, (), (Timestamp, State, Message, Err, ContainerStatus, PortStatus))
NORVAK_TAGS(TaskStatus, {"State", R"(json:",omitempty")"}, {"Message", R"(json:",omitempty")"},
            {"Err", R"(json:",omitempty")"}, {"ContainerStatus", R"(json:",omitempty")"})

struct VolumeAttachment {
  std::string ID;
  std::string Source;
  std::string Target;
  friend bool operator==(const VolumeAttachment&, const VolumeAttachment&) = default;
};
BOOST_DESCRIBE_STRUCT(VolumeAttachment, (), (ID, Source, Target))
NORVAK_TAGS(VolumeAttachment, {"ID", R"(json:",omitempty")"}, {"Source", R"(json:",omitempty")"},
            {"Target", R"(json:",omitempty")"})

struct Task : ObjectID, Meta, Annotations {
  // Always written, as {"ForceUpdate":0} for a default task, right after the keys of the three
  // bases.
  TaskSpec Spec;
  std::string ServiceID;
  // A slot of 0 drops its key, so readers see the default 0 again.
  int64_t Slot = 0;
  std::string NodeID;
  TaskStatus Status;
  // The target state, held apart from the observed Status.State; the two may differ.
  std::string DesiredState;
  std::vector<NetworkAttachment> NetworksAttachments;
  std::vector<GenericResource> GenericResources;
  // Written as swarm::Version because Meta brings in a member called Version, which hides the type
  // of that name inside Task.
  std::optional<swarm::Version> JobIteration;
  // The only optional of Task without omitempty: unset is written as "Volumes":null, and a list
  // that is engaged but empty remains a separate value.
  std::optional<std::vector<VolumeAttachment>> Volumes;
  friend bool operator==(const Task&, const Task&) = default;
};
// The order matters for the encoded text: ObjectID, Meta and Annotations come first, then these
// members, ending with Volumes. The test checks both ends of that sequence, so reordering either
// list breaks it.
BOOST_DESCRIBE_STRUCT(Task, (ObjectID, Meta, Annotations),
                      (Spec, ServiceID, Slot, NodeID, Status, DesiredState, NetworksAttachments, GenericResources,
                       JobIteration, Volumes))
NORVAK_TAGS(Task, {"ServiceID", R"(json:",omitempty")"}, {"Slot", R"(json:",omitempty")"},
            {"NodeID", R"(json:",omitempty")"}, {"DesiredState", R"(json:",omitempty")"},
            {"NetworksAttachments", R"(json:",omitempty")"}, {"GenericResources", R"(json:",omitempty")"},
            {"JobIteration", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::swarm

// Placed after the namespace closes, with fully qualified names, and after the descriptions and
// tags of these types.
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::swarm::ContainerSpec);
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::swarm::TaskSpec);
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::swarm::Task);
