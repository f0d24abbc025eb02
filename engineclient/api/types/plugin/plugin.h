// Engine plug-ins: the records the engine reports, the privileges a plug-in asks for, and the
// options of the plug-in operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/registry/options.h"

namespace norvak::engineclient::api::types::plugin {

// Written as null when absent.
using Strings = std::optional<std::vector<std::string>>;
template <typename T>
using List = std::optional<std::vector<T>>;

struct PluginPrivilege {
  std::string Name;
  std::string Description;
  Strings Value;
  friend bool operator==(const PluginPrivilege&, const PluginPrivilege&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginPrivilege, (), (Name, Description, Value))

// A sortable list of privileges; a JSON array.
struct PluginPrivileges {
  std::vector<PluginPrivilege> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const { return items[i].Name < items[j].Name; }
  // Sorts both entries' values before exchanging them, so moved entries come out normalised.
  void Swap(size_t i, size_t j);
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  friend bool operator==(const PluginPrivileges&, const PluginPrivileges&) = default;
};

// "prefix.capability/version"; travels as one JSON string.
struct PluginInterfaceType {
  std::string Capability;
  std::string Prefix;
  std::string Version;
  std::string String() const;
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  friend bool operator==(const PluginInterfaceType&, const PluginInterfaceType&) = default;
};

struct PluginConfigArgs {
  std::string Description;
  std::string Name;
  Strings Settable;
  Strings Value;
  friend bool operator==(const PluginConfigArgs&, const PluginConfigArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfigArgs, (), (Description, Name, Settable, Value))

struct PluginConfigInterface {
  std::string ProtocolScheme;
  std::string Socket;
  List<PluginInterfaceType> Types;
  friend bool operator==(const PluginConfigInterface&, const PluginConfigInterface&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfigInterface, (), (ProtocolScheme, Socket, Types))
NORVAK_TAGS(PluginConfigInterface, {"ProtocolScheme", R"(json:",omitempty")"})

struct PluginDevice {
  std::string Description;
  std::string Name;
  std::optional<std::string> Path;
  Strings Settable;
  friend bool operator==(const PluginDevice&, const PluginDevice&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginDevice, (), (Description, Name, Path, Settable))

struct PluginConfigLinux {
  bool AllowAllDevices = false;
  Strings Capabilities;
  List<PluginDevice> Devices;
  friend bool operator==(const PluginConfigLinux&, const PluginConfigLinux&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfigLinux, (), (AllowAllDevices, Capabilities, Devices))

struct PluginConfigNetwork {
  std::string Type;
  friend bool operator==(const PluginConfigNetwork&, const PluginConfigNetwork&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfigNetwork, (), (Type))

struct PluginConfigRootfs {
  Strings DiffIds;
  std::string Type;
  friend bool operator==(const PluginConfigRootfs&, const PluginConfigRootfs&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfigRootfs, (), (DiffIds, Type))
NORVAK_TAGS(PluginConfigRootfs, {"DiffIds", R"(json:"diff_ids")"}, {"Type", R"(json:"type,omitempty")"})

struct PluginConfigUser {
  uint32_t GID = 0;
  uint32_t UID = 0;
  friend bool operator==(const PluginConfigUser&, const PluginConfigUser&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfigUser, (), (GID, UID))
NORVAK_TAGS(PluginConfigUser, {"GID", R"(json:",omitempty")"}, {"UID", R"(json:",omitempty")"})

struct PluginEnv {
  std::string Description;
  std::string Name;
  Strings Settable;
  std::optional<std::string> Value;
  friend bool operator==(const PluginEnv&, const PluginEnv&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginEnv, (), (Description, Name, Settable, Value))

struct PluginMount {
  std::string Description;
  std::string Destination;
  std::string Name;
  Strings Options;
  Strings Settable;
  std::optional<std::string> Source;
  std::string Type;
  friend bool operator==(const PluginMount&, const PluginMount&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginMount, (), (Description, Destination, Name, Options, Settable, Source, Type))

struct PluginConfig {
  PluginConfigArgs Args;
  std::string Description;
  std::string NorvakVersion;
  std::string Documentation;
  Strings Entrypoint;
  List<PluginEnv> Env;
  PluginConfigInterface Interface;
  bool IpcHost = false;
  PluginConfigLinux Linux;
  List<PluginMount> Mounts;
  PluginConfigNetwork Network;
  bool PidHost = false;
  std::string PropagatedMount;
  PluginConfigUser User;
  std::string WorkDir;
  std::optional<PluginConfigRootfs> Rootfs;
  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginConfig, (),
                      (Args, Description, NorvakVersion, Documentation, Entrypoint, Env, Interface, IpcHost, Linux,
                       Mounts, Network, PidHost, PropagatedMount, User, WorkDir, Rootfs))
NORVAK_TAGS(PluginConfig, {"NorvakVersion", R"(json:"NorvakVersion,omitempty")"},
            {"Rootfs", R"(json:"rootfs,omitempty")"})

struct PluginSettings {
  Strings Args;
  List<PluginDevice> Devices;
  Strings Env;
  List<PluginMount> Mounts;
  friend bool operator==(const PluginSettings&, const PluginSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginSettings, (), (Args, Devices, Env, Mounts))

struct Plugin {
  PluginConfig Config;
  bool Enabled = false;
  std::string ID;
  std::string Name;
  std::string PluginReference;
  PluginSettings Settings;
  friend bool operator==(const Plugin&, const Plugin&) = default;
};
BOOST_DESCRIBE_STRUCT(Plugin, (), (Config, Enabled, ID, Name, PluginReference, Settings))
NORVAK_TAGS(Plugin, {"ID", R"(json:"Id,omitempty")"}, {"PluginReference", R"(json:",omitempty")"})

using PluginsListResponse = std::vector<std::optional<Plugin>>;

// Option records of the operations; they never travel as JSON.

struct PluginInstallOptions {
  bool Disabled = false;
  bool AcceptAllPermissions = false;
  std::string RegistryAuth;  // encoded credentials, sent unchanged
  std::string RemoteRef;
  registry::RequestAuthConfig PrivilegeFunc;  // may be empty
  // May be empty; true accepts the privileges.
  std::function<base::Result<bool>(const base::Context& ctx, const PluginPrivileges& privileges)>
      AcceptPermissionsFunc;
  std::vector<std::string> Args;
};

struct PluginCreateOptions {
  std::string RepoName;
};

struct PluginEnableOptions {
  int64_t Timeout = 0;
};

struct PluginDisableOptions {
  bool Force = false;
};

struct PluginRemoveOptions {
  bool Force = false;
};

}  // namespace norvak::engineclient::api::types::plugin
