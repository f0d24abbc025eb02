// The host configuration of a container: resource limits, devices, restart and log policy, and
// the mode texts (network, IPC, PID, UTS, user namespace, cgroup, isolation) with their tests.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/describe.h"
#include "base/json.h"
#include "engineclient/api/types/blkiodev/blkiodev.h"
#include "engineclient/api/types/mount/mount.h"
#include "engineclient/api/types/strslice/strslice.h"
#include "engineclient/nat/nat.h"
#include "engineclient/units/units.h"

namespace norvak::engineclient::api::types::container {

using Strings = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

// Some mode tests differ between the engine's host platforms; the default is the platform built for.
enum class HostOS { kLinux, kWindows };
#ifdef _WIN32
inline constexpr HostOS kHostOS = HostOS::kWindows;
#else
inline constexpr HostOS kHostOS = HostOS::kLinux;
#endif

// A mode text: a plain JSON string with tests of its own.
struct ModeText : std::string {
  using std::string::string;
  // Inherited constructors leave out the base's own copy and move, so this one lets a finished
  // std::string become a mode text. It is implicit, which allows plain assignment from strings.
  ModeText(std::string s) : std::string(std::move(s)) {}  // NOLINT: modes are written as texts
};

// The identifier of a "container:<id>" mode, and whether the text has that form.
std::pair<std::string, bool> containerID(std::string_view mode);

// The tests compare the exact text, including letter case. Those that take a HostOS can be asked
// about either platform, whatever the build.
struct NetworkMode : ModeText {
  using ModeText::ModeText;
  bool IsDefault() const { return *this == "default"; }
  bool IsNone() const { return *this == "none"; }
  bool IsContainer() const { return containerID(*this).second; }
  // Empty both when the mode is not a container mode and when the id after the colon is empty;
  // IsContainer tells the two apart.
  std::string ConnectedContainer() const { return containerID(*this).first; }
  bool IsBridge(HostOS os = kHostOS) const { return *this == (os == HostOS::kWindows ? "nat" : "bridge"); }
  // There is no host network on Windows, so "host" fails here and then counts as a user-defined
  // name.
  bool IsHost(HostOS os = kHostOS) const { return os == HostOS::kLinux && *this == "host"; }
  // Everything that does not share another network stack is private, including "none", "default"
  // and user-defined names.
  bool IsPrivate(HostOS os = kHostOS) const { return !(IsHost(os) || IsContainer()); }
  bool IsUserDefined(HostOS os = kHostOS) const {
    // Defined by exclusion, so a newly added built-in mode must be excluded here too. The result
    // depends on the platform: "nat" is user defined on Linux but is the bridge on Windows. An
    // empty text passes the exclusions as well.
    return !IsDefault() && !IsNone() && !IsBridge(os) && !IsHost(os) && !IsContainer();
  }
  std::string UserDefined(HostOS os = kHostOS) const { return IsUserDefined(os) ? std::string(*this) : ""; }
  std::string NetworkName(HostOS os = kHostOS) const;
};

// Here IsPrivate matches only the literal "private", unlike in PidMode and UTSMode, where it means
// the absence of sharing.
struct IpcMode : ModeText {
  using ModeText::ModeText;
  bool IsPrivate() const { return *this == "private"; }
  bool IsHost() const { return *this == "host"; }
  bool IsShareable() const { return *this == "shareable"; }
  bool IsNone() const { return *this == "none"; }
  bool IsEmpty() const { return empty(); }
  bool IsContainer() const { return containerID(*this).second; }
  std::string Container() const { return containerID(*this).first; }
  // The form alone decides for container modes, so "container:" passes even though its id is
  // empty. An unlisted word such as "shared" fails.
  bool Valid() const { return IsEmpty() || IsNone() || IsPrivate() || IsHost() || IsShareable() || IsContainer(); }
};

struct PidMode : ModeText {
  using ModeText::ModeText;
  bool IsHost() const { return *this == "host"; }
  bool IsContainer() const { return containerID(*this).second; }
  std::string Container() const { return containerID(*this).first; }
  // Private means neither host nor container, so an empty text is private, and so is a text that
  // Valid rejects.
  bool IsPrivate() const { return !(IsHost() || IsContainer()); }
  // Testing the id rather than the form rejects "container:", which IpcMode accepts, and lets
  // "container:abc" through.
  bool Valid() const { return empty() || IsHost() || !Container().empty(); }
};

struct UTSMode : ModeText {
  using ModeText::ModeText;
  bool IsHost() const { return *this == "host"; }
  bool IsPrivate() const { return !IsHost(); }
  // Only the empty text and "host" are valid. The word "private" is rejected although IsPrivate is
  // true for it.
  bool Valid() const { return empty() || IsHost(); }
};

struct UsernsMode : ModeText {
  using ModeText::ModeText;
  bool IsHost() const { return *this == "host"; }
  bool IsPrivate() const { return !IsHost(); }
  // As with UTSMode, private is requested by leaving the text empty, not by the word itself.
  bool Valid() const { return empty() || IsHost(); }
};

struct CgroupSpec : ModeText {
  using ModeText::ModeText;
  bool IsContainer() const { return containerID(*this).second; }
  std::string Container() const { return containerID(*this).first; }
  // Empty or any "container:" form is valid; the id itself is not checked.
  bool Valid() const { return empty() || IsContainer(); }
};

struct CgroupnsMode : ModeText {
  using ModeText::ModeText;
  bool IsPrivate() const { return *this == "private"; }
  bool IsHost() const { return *this == "host"; }
  bool IsEmpty() const { return empty(); }
  // An empty text is valid but is neither private nor host, so callers have to handle it as a
  // third case.
  bool Valid() const { return empty() || IsPrivate() || IsHost(); }
};

// Compared without regard to letter case.
struct Isolation : ModeText {
  using ModeText::ModeText;
  // True for an empty text as well as for "default" in any letter case.
  bool IsDefault() const;
  bool IsHyperV() const;
  bool IsProcess() const;
  bool IsValid(HostOS os = kHostOS) const {
    // Linux accepts only the default, while Windows also takes the two named kinds: "HyperV" is
    // valid with kWindows and invalid with kLinux.
    return IsDefault() || (os == HostOS::kWindows && (IsHyperV() || IsProcess()));
  }
};

// Has no tests of its own; RestartPolicy carries them, next to the retry count.
struct RestartPolicyMode : ModeText {
  using ModeText::ModeText;
};

struct RestartPolicy {
  RestartPolicyMode Name;
  int64_t MaximumRetryCount = 0;

  // An unset name means the same as "no", so a default-constructed policy never restarts.
  bool IsNone() const { return Name == "no" || Name.empty(); }
  bool IsAlways() const { return Name == "always"; }
  bool IsOnFailure() const { return Name == "on-failure"; }
  bool IsUnlessStopped() const { return Name == "unless-stopped"; }
  // Compares texts, not meaning: an empty name and "no" are both IsNone, yet they are not the same
  // policy here.
  bool IsSame(const RestartPolicy& other) const {
    return Name == other.Name && MaximumRetryCount == other.MaximumRetryCount;
  }
  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};
// Boost.Describe sees only the members listed here, so a new field needs an entry in this list as
// well as its declaration.
BOOST_DESCRIBE_STRUCT(RestartPolicy, (), (Name, MaximumRetryCount))

struct LogConfig {
  std::string Type;
  // The optional keeps an unset map apart from an empty one.
  StringMap Config;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(LogConfig, (), (Type, Config))

struct DeviceMapping {
  std::string PathOnHost;
  std::string PathInContainer;
  std::string CgroupPermissions;
  friend bool operator==(const DeviceMapping&, const DeviceMapping&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceMapping, (), (PathOnHost, PathInContainer, CgroupPermissions))

struct DeviceRequest {
  std::string Driver;
  int64_t Count = 0;
  Strings DeviceIDs;
  // Only the outer list can be unset; the inner lists are plain vectors and can at most be empty.
  std::optional<std::vector<std::vector<std::string>>> Capabilities;
  StringMap Options;
  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceRequest, (), (Driver, Count, DeviceIDs, Capabilities, Options))

// Resource limits; embedded in HostConfig and UpdateConfig.
struct Resources {
  // Plain numbers in this struct have no unset state and start at 0. Where unset must differ from
  // zero or false, the field is an optional, as with MemorySwappiness, OomKillDisable and
  // PidsLimit.
  int64_t CPUShares = 0;
  int64_t Memory = 0;
  int64_t NanoCPUs = 0;
  std::string CgroupParent;
  uint16_t BlkioWeight = 0;
  std::optional<std::vector<blkiodev::WeightDevice>> BlkioWeightDevice;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceReadBps;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceWriteBps;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceReadIOps;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceWriteIOps;
  int64_t CPUPeriod = 0;
  int64_t CPUQuota = 0;
  int64_t CPURealtimePeriod = 0;
  int64_t CPURealtimeRuntime = 0;
  std::string CpusetCpus;
  std::string CpusetMems;
  std::optional<std::vector<DeviceMapping>> Devices;
  Strings DeviceCgroupRules;
  std::optional<std::vector<DeviceRequest>> DeviceRequests;
  // This limit and the TCP one below are tagged omitempty, so 0 leaves the key out, while a zero
  // Memory is still written.
  int64_t KernelMemory = 0;
  int64_t KernelMemoryTCP = 0;
  int64_t MemoryReservation = 0;
  int64_t MemorySwap = 0;
  // Unset and 0 are different requests, so test has_value before reading.
  std::optional<int64_t> MemorySwappiness;
  std::optional<bool> OomKillDisable;
  std::optional<int64_t> PidsLimit;
  std::optional<std::vector<units::Ulimit>> Ulimits;
  int64_t CPUCount = 0;
  int64_t CPUPercent = 0;
  uint64_t IOMaximumIOps = 0;
  uint64_t IOMaximumBandwidth = 0;
  friend bool operator==(const Resources&, const Resources&) = default;
};
// The tags below respell the CPU keys, so CPUShares travels as "CpuShares", and drop the two
// kernel memory limits at zero. Untagged members use their own names as keys, so renaming one
// changes the wire format.
BOOST_DESCRIBE_STRUCT(Resources, (),
                      (CPUShares, Memory, NanoCPUs, CgroupParent, BlkioWeight, BlkioWeightDevice, BlkioDeviceReadBps,
                       BlkioDeviceWriteBps, BlkioDeviceReadIOps, BlkioDeviceWriteIOps, CPUPeriod, CPUQuota,
                       CPURealtimePeriod, CPURealtimeRuntime, CpusetCpus, CpusetMems, Devices, DeviceCgroupRules,
                       DeviceRequests, KernelMemory, KernelMemoryTCP, MemoryReservation, MemorySwap, MemorySwappiness,
                       OomKillDisable, PidsLimit, Ulimits, CPUCount, CPUPercent, IOMaximumIOps, IOMaximumBandwidth))
NORVAK_TAGS(Resources, {"CPUShares", R"(json:"CpuShares")"}, {"NanoCPUs", R"(json:"NanoCpus")"},
            {"CPUPeriod", R"(json:"CpuPeriod")"}, {"CPUQuota", R"(json:"CpuQuota")"},
            {"CPURealtimePeriod", R"(json:"CpuRealtimePeriod")"},
            {"CPURealtimeRuntime", R"(json:"CpuRealtimeRuntime")"}, {"KernelMemory", R"(json:",omitempty")"},
            {"KernelMemoryTCP", R"(json:",omitempty")"}, {"CPUCount", R"(json:"CpuCount")"},
            {"CPUPercent", R"(json:"CpuPercent")"})

// The host configuration's own fields that precede the embedded resource limits on the wire.
struct HostConfigHead {
  Strings Binds;
  std::string ContainerIDFile;
  // The member has the name of its type. The namespace qualifier keeps the type's meaning fixed
  // inside the class, where the bare name would come to mean the member.
  container::LogConfig LogConfig;
  container::NetworkMode NetworkMode;
  std::optional<nat::PortMap> PortBindings;
  container::RestartPolicy RestartPolicy;
  bool AutoRemove = false;
  std::string VolumeDriver;
  Strings VolumesFrom;
  // A fixed pair has no unset state, so a fresh configuration holds two zeros.
  std::array<uint64_t, 2> ConsoleSize{};  // height, width
  StringMap Annotations;
  // StrSlice accepts a bare string as well as an array when decoded, so a single capability may
  // arrive without brackets.
  std::optional<strslice::StrSlice> CapAdd;
  std::optional<strslice::StrSlice> CapDrop;
  container::CgroupnsMode CgroupnsMode;
  Strings DNS;
  Strings DNSOptions;
  Strings DNSSearch;
  Strings ExtraHosts;
  Strings GroupAdd;
  container::IpcMode IpcMode;
  CgroupSpec Cgroup;
  Strings Links;
  int64_t OomScoreAdj = 0;
  container::PidMode PidMode;
  bool Privileged = false;
  bool PublishAllPorts = false;
  bool ReadonlyRootfs = false;
  Strings SecurityOpt;
  StringMap StorageOpt;
  StringMap Tmpfs;
  container::UTSMode UTSMode;
  container::UsernsMode UsernsMode;
  int64_t ShmSize = 0;
  StringMap Sysctls;
  std::string Runtime;
  container::Isolation Isolation;
  // The mode types declare no equality of their own; std::string's applies, so modes compare by
  // exact text, Isolation included.
  friend bool operator==(const HostConfigHead&, const HostConfigHead&) = default;
};
// The tags below spell the three DNS keys "Dns", "DnsOptions" and "DnsSearch", and leave out
// Annotations, StorageOpt, Tmpfs, Sysctls and Runtime when empty. The other lists and maps are
// still written when unset, as null.
BOOST_DESCRIBE_STRUCT(HostConfigHead, (),
                      (Binds, ContainerIDFile, LogConfig, NetworkMode, PortBindings, RestartPolicy, AutoRemove,
                       VolumeDriver, VolumesFrom, ConsoleSize, Annotations, CapAdd, CapDrop, CgroupnsMode, DNS,
                       DNSOptions, DNSSearch, ExtraHosts, GroupAdd, IpcMode, Cgroup, Links, OomScoreAdj, PidMode,
                       Privileged, PublishAllPorts, ReadonlyRootfs, SecurityOpt, StorageOpt, Tmpfs, UTSMode,
                       UsernsMode, ShmSize, Sysctls, Runtime, Isolation))
NORVAK_TAGS(HostConfigHead, {"Annotations", R"(json:",omitempty")"}, {"DNS", R"(json:"Dns")"},
            {"DNSOptions", R"(json:"DnsOptions")"}, {"DNSSearch", R"(json:"DnsSearch")"},
            {"StorageOpt", R"(json:",omitempty")"}, {"Tmpfs", R"(json:",omitempty")"},
            {"Sysctls", R"(json:",omitempty")"}, {"Runtime", R"(json:",omitempty")"})

struct HostConfig : HostConfigHead, Resources {
  std::optional<std::vector<mount::Mount>> Mounts;
  Strings MaskedPaths;
  Strings ReadonlyPaths;
  // Has three states: unset omits the key, while true and false are both written.
  std::optional<bool> Init;
  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};
// The bases are named in wire order: the head's keys, then the resource limits, then the four
// fields declared here. Swapping the bases would reorder the JSON.
BOOST_DESCRIBE_STRUCT(HostConfig, (HostConfigHead, Resources), (Mounts, MaskedPaths, ReadonlyPaths, Init))
NORVAK_TAGS(HostConfig, {"Mounts", R"(json:",omitempty")"}, {"Init", R"(json:",omitempty")"})

// The body of a container update.
struct UpdateConfig : Resources {
  // Stands beside the inherited limits, whose keys appear at the same level of the object and not
  // under a key of their own.
  container::RestartPolicy RestartPolicy;
};
BOOST_DESCRIBE_STRUCT(UpdateConfig, (Resources), (RestartPolicy))

}  // namespace norvak::engineclient::api::types::container

namespace norvak::base::json {

// Matches ModeText and each type derived from it, so a new mode type needs no codec of its own. A
// specialization for std::string alone would not apply, since templates match the exact type.
template <typename T>
  requires std::derived_from<T, engineclient::api::types::container::ModeText>
struct Codec<T> {
  static Error Encode(const T& v, Writer& w) {
    w.String(v);
    return {};
  }
  // The cast selects the string decoding; passing v as it is would lead back to this codec. Any
  // string is accepted, so callers that need a valid mode must ask Valid or IsValid afterwards.
  static Error Decode(std::string_view data, T& v) { return Unmarshal(data, static_cast<std::string&>(v)); }
  // Lets an omitempty tag treat an empty mode text like an empty string.
  static bool IsEmpty(const T& v) { return v.empty(); }
};

}  // namespace norvak::base::json
