// The engine's system information.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/json_extern.h"
#include "engineclient/api/types/container/hostconfig.h"
#include "engineclient/api/types/registry/registry.h"
#include "engineclient/api/types/swarm/node.h"
#include "engineclient/api/types/swarm/swarm.h"

namespace norvak::engineclient::api::types::system {

using Strings = std::optional<std::vector<std::string>>;
// Pairs of texts, each a JSON array of two.
using Pairs = std::optional<std::vector<std::array<std::string, 2>>>;

// The fields have no tags, so each JSON key is the field's own name. An empty optional is distinct
// from a list with no entries.
struct PluginsInfo {
  Strings Volume;
  Strings Network;
  Strings Authorization;
  Strings Log;
};
BOOST_DESCRIBE_STRUCT(PluginsInfo, (), (Volume, Network, Authorization, Log))

struct Commit {
  std::string ID;
  std::string Expected;
};
BOOST_DESCRIBE_STRUCT(Commit, (), (ID, Expected))

struct NetworkAddressPool {
  std::string Base;
  int64_t Size = 0;
};
BOOST_DESCRIBE_STRUCT(NetworkAddressPool, (), (Base, Size))

struct Runtime {
  std::string Path;
  Strings Args;
  std::string Type;
  // Only the keys are fixed as text. base::json::Any leaves the type of a value open, so code that
  // uses an option must check what it holds.
  std::optional<std::map<std::string, base::json::Any>> Options;
};
BOOST_DESCRIBE_STRUCT(Runtime, (), (Path, Args, Type, Options))
NORVAK_TAGS(Runtime, {"Path", R"(json:"path,omitempty")"}, {"Args", R"(json:"runtimeArgs,omitempty")"},
            {"Type", R"(json:"runtimeType,omitempty")"}, {"Options", R"(json:"options,omitempty")"})

struct RuntimeWithStatus : Runtime {
  std::optional<std::map<std::string, std::string>> Status;
};
// Naming Runtime as the base here lets reflection reach Path, Args, Type and Options; with an
// empty base list only Status would be described.
BOOST_DESCRIBE_STRUCT(RuntimeWithStatus, (Runtime), (Status))
NORVAK_TAGS(RuntimeWithStatus, {"Status", R"(json:"status,omitempty")"})

struct ContainerdNamespaces {
  std::string Containers;
  std::string Plugins;
};
BOOST_DESCRIBE_STRUCT(ContainerdNamespaces, (), (Containers, Plugins))

struct ContainerdInfo {
  std::string Address;
  ContainerdNamespaces Namespaces;
};
// Only Address is left out when empty. Namespaces has no omitempty, so its object is written even
// when both of its texts are empty.
BOOST_DESCRIBE_STRUCT(ContainerdInfo, (), (Address, Namespaces))
NORVAK_TAGS(ContainerdInfo, {"Address", R"(json:",omitempty")"})

// The first half of Info: one described record holds a limited number of fields.
struct InfoHead {
  std::string ID;
  int64_t Containers = 0;
  int64_t ContainersRunning = 0;
  int64_t ContainersPaused = 0;
  int64_t ContainersStopped = 0;
  int64_t Images = 0;
  std::string Driver;
  // A list of pairs keeps its order and allows the same first text twice, which a map would not.
  Pairs DriverStatus;
  Pairs SystemStatus;
  PluginsInfo Plugins;
  bool MemoryLimit = false;
  bool SwapLimit = false;
  // With omitempty a false value is left out of the JSON, here and for KernelMemoryTCP, so a
  // reader can't tell false from an absent key.
  bool KernelMemory = false;
  bool KernelMemoryTCP = false;
  // The JSON key is CpuCfsPeriod, and CpuCfsQuota for the next field. The tags find a field by its
  // name as text, so a renamed field needs its tag changed too.
  bool CPUCfsPeriod = false;
  bool CPUCfsQuota = false;
  bool CPUShares = false;
  bool CPUSet = false;
  bool PidsLimit = false;
  bool IPv4Forwarding = false;
  bool BridgeNfIptables = false;
  bool BridgeNfIP6tables = false;
  bool Debug = false;
  int64_t NFd = 0;
  bool OomKillDisable = false;
  // The time stays text in this record; code that needs an instant must parse it.
  std::string SystemTime;
  std::string LoggingDriver;
  std::string CgroupDriver;
  std::string CgroupVersion;
  int64_t NEventsListener = 0;
  std::string KernelVersion;
  std::string OperatingSystem;
  std::string OSVersion;
  std::string OSType;
  std::string Architecture;
  std::string IndexServerAddress;
};
// A field takes part in the JSON form only if it is listed here, so a new one goes into both the
// struct and this list. InfoHead lists 36 fields and Info 27, which makes 63 for the whole record.
BOOST_DESCRIBE_STRUCT(InfoHead, (),
                      (ID, Containers, ContainersRunning, ContainersPaused, ContainersStopped, Images, Driver,
                       DriverStatus, SystemStatus, Plugins, MemoryLimit, SwapLimit, KernelMemory, KernelMemoryTCP,
                       CPUCfsPeriod, CPUCfsQuota, CPUShares, CPUSet, PidsLimit, IPv4Forwarding, BridgeNfIptables,
                       BridgeNfIP6tables, Debug, NFd, OomKillDisable, SystemTime, LoggingDriver, CgroupDriver,
                       CgroupVersion, NEventsListener, KernelVersion, OperatingSystem, OSVersion, OSType,
                       Architecture, IndexServerAddress))
NORVAK_TAGS(InfoHead, {"SystemStatus", R"(json:",omitempty")"}, {"KernelMemory", R"(json:",omitempty")"},
            {"KernelMemoryTCP", R"(json:",omitempty")"}, {"CPUCfsPeriod", R"(json:"CpuCfsPeriod")"},
            {"CPUCfsQuota", R"(json:"CpuCfsQuota")"}, {"BridgeNfIptables", R"(json:"BridgeNfIptables")"},
            {"BridgeNfIP6tables", R"(json:"BridgeNfIp6tables")"}, {"CgroupVersion", R"(json:",omitempty")"})

// The engine's system information.
struct Info : InfoHead {
  // Can be empty, so test it before reading.
  std::optional<registry::ServiceConfig> RegistryConfig;
  int64_t NCPU = 0;
  int64_t MemTotal = 0;
  std::optional<std::vector<swarm::GenericResource>> GenericResources;
  std::string NorvakRootDir;
  // The JSON key is HttpProxy, and HttpsProxy for the next field, while NoProxy keeps its own
  // name.
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  std::string Name;
  Strings Labels;
  bool ExperimentalBuild = false;
  std::string ServerVersion;
  // std::map sorts by key, so a loop over the runtimes runs in key order, whatever their order in
  // the JSON.
  std::optional<std::map<std::string, RuntimeWithStatus>> Runtimes;
  std::string DefaultRuntime;
  // The qualifier is needed: plain Info here would mean the struct being defined, which can't
  // contain itself.
  swarm::Info Swarm;
  bool LiveRestoreEnabled = false;
  container::Isolation Isolation;
  std::string InitBinary;
  Commit ContainerdCommit;
  Commit RuncCommit;
  Commit InitCommit;
  Strings SecurityOptions;
  std::string ProductLicense;
  std::optional<std::vector<NetworkAddressPool>> DefaultAddressPools;
  Strings CDISpecDirs;
  // An empty optional leaves the key out of the JSON, and a reader must test it before use.
  std::optional<ContainerdInfo> Containerd;
  Strings Warnings;
};
// Only Info's own fields are listed; those of InfoHead come in through the base.
BOOST_DESCRIBE_STRUCT(Info, (InfoHead),
                      (RegistryConfig, NCPU, MemTotal, GenericResources, NorvakRootDir, HTTPProxy, HTTPSProxy, NoProxy,
                       Name, Labels, ExperimentalBuild, ServerVersion, Runtimes, DefaultRuntime, Swarm,
                       LiveRestoreEnabled, Isolation, InitBinary, ContainerdCommit, RuncCommit, InitCommit,
                       SecurityOptions, ProductLicense, DefaultAddressPools, CDISpecDirs, Containerd, Warnings))
NORVAK_TAGS(Info, {"HTTPProxy", R"(json:"HttpProxy")"}, {"HTTPSProxy", R"(json:"HttpsProxy")"},
            {"ProductLicense", R"(json:",omitempty")"}, {"DefaultAddressPools", R"(json:",omitempty")"},
            {"Containerd", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::system

// Matches the NORVAK_JSON_INSTANTIATE in codecs.cpp; both must name the same type.
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::system::Info);
