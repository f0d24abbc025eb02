// The engine daemon's TOML configuration, as a builder node carries it: the model record by
// record with its keys, the text forms of durations and disk sizes, whether a worker's
// garbage-collection limits are set, and the daemon's default locations on Windows.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::buildengine::cmd::craftmilld::config {

// A span of time; its text is a span with units ("48h", "1h30m", "1.5s") or a count of seconds.
struct Duration {
  base::Duration Value{0};

  base::Error UnmarshalText(std::string_view text);
  Duration Abs() const;
  double Hours() const;
  double Minutes() const;
  double Seconds() const;
  int64_t Milliseconds() const;
  int64_t Microseconds() const;
  int64_t Nanoseconds() const { return Value.count(); }
  Duration Round(base::Duration m) const;
  // A multiple of zero or less leaves the span as it is.
  Duration Truncate(base::Duration m) const;
  // "1h30m0s".
  std::string String() const;
};

struct DiskStats {
  int64_t Total = 0;
  int64_t Free = 0;
  int64_t Available = 0;
};

// Bytes, or a percentage of the disk ("20%"); the text sets at most one of them.
struct DiskSpace {
  int64_t Bytes = 0;
  int64_t Percentage = 0;

  base::Error UnmarshalText(std::string_view text);
  int64_t AsBytes(const DiskStats& disk) const;
};

struct GCPolicy {
  bool All = false;
  std::vector<std::string> Filters;
  config::Duration KeepDuration;
  DiskSpace KeepBytes;
  DiskSpace ReservedSpace;
  DiskSpace MaxUsedSpace;
  DiskSpace MinFreeSpace;
};

struct GCConfig {
  std::optional<bool> GC;
  DiskSpace GCKeepStorage;
  DiskSpace GCReservedSpace;
  DiskSpace GCMaxUsedSpace;
  DiskSpace GCMinFreeSpace;
  std::vector<config::GCPolicy> GCPolicy;
  // True when no space limit of the three is set.
  bool IsUnset() const;
};

struct NetworkConfig {
  std::string Mode;
  std::string CNIConfigPath;
  std::string CNIBinaryPath;
  int64_t CNIPoolSize = 0;
  std::string BridgeName;
  std::string BridgeSubnet;
};

// Values of any TOML type, each kept in its JSON form.
using AnyMap = std::map<std::string, std::string>;

struct OCIConfig : GCConfig, NetworkConfig {
  std::optional<bool> Enabled;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Platforms;
  std::string Snapshotter;
  bool Rootless = false;
  bool NoProcessSandbox = false;
  std::string UserRemapUnsupported;
  std::string Binary;
  std::string ProxySnapshotterPath;
  std::string DefaultCgroupParent;
  AnyMap StargzSnapshotterConfig;
  std::string ApparmorProfile;
  bool SELinux = false;
  int64_t MaxParallelism = 0;
};

struct ContainerdRuntime {
  std::string Name;
  std::string Path;
  AnyMap Options;
};

struct ContainerdConfig : GCConfig, NetworkConfig {
  std::string Address;
  std::optional<bool> Enabled;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Platforms;
  std::string Namespace;
  ContainerdRuntime Runtime;
  std::string Snapshotter;
  std::string ApparmorProfile;
  bool SELinux = false;
  int64_t MaxParallelism = 0;
  std::string DefaultCgroupParent;
  bool Rootless = false;
};

struct TLSConfig {
  std::string Cert;
  std::string Key;
  std::string CA;
};

struct GRPCConfig {
  std::vector<std::string> Address;
  std::string DebugAddress;
  std::optional<int64_t> UID;
  std::optional<int64_t> GID;
  std::string SecurityDescriptor;
  TLSConfig TLS;
};

struct TLSKeyPair {
  std::string Key;
  std::string Certificate;
};

struct RegistryConfig {
  std::vector<std::string> Mirrors;
  std::optional<bool> PlainHTTP;
  std::optional<bool> Insecure;
  std::vector<std::string> RootCAs;
  std::vector<TLSKeyPair> KeyPairs;
  std::vector<std::string> TLSConfigDir;
};

struct DNSConfig {
  std::vector<std::string> Nameservers;
  std::vector<std::string> Options;
  std::vector<std::string> SearchDomains;
};

struct HistoryConfig {
  config::Duration MaxAge;
  int64_t MaxEntries = 0;
};

struct NorvakfileFrontendConfig {
  std::optional<bool> Enabled;
};

struct GatewayFrontendConfig {
  std::optional<bool> Enabled;
  std::vector<std::string> AllowedRepositories;
};

struct SystemConfig {
  std::optional<config::Duration> PlatformsCacheMaxAge;
};

struct Config {
  bool Debug = false;
  bool Trace = false;
  std::string Root;
  std::vector<std::string> Entitlements;
  struct {
    std::string Format;
  } Log;
  GRPCConfig GRPC;
  struct {
    std::string SocketPath;
  } OTEL;
  struct {
    std::optional<bool> Disabled;
    std::vector<std::string> SpecDirs;
    std::vector<std::string> AutoAllowed;
  } CDI;
  struct {
    OCIConfig OCI;
    ContainerdConfig Containerd;
  } Workers;
  std::map<std::string, RegistryConfig> Registries;
  std::optional<DNSConfig> DNS;
  std::optional<HistoryConfig> History;
  struct {
    NorvakfileFrontendConfig Norvakfile;
    GatewayFrontendConfig Gateway;
  } Frontends;
  std::optional<SystemConfig> System;
};

// Reads the whole TOML document; fills in no defaults.
base::Result<Config> Load(std::string_view text);
base::Result<Config> Load(std::istream& in);

// The daemon's default locations, from the ProgramData folder.
struct Defaults {
  std::string Address;
  std::string Root;
  std::string ConfigDir;
  std::string DefaultCNIBinDir;
  std::string DefaultCNIConfigPath;
  std::string UserCNIConfigPath;
  std::string CDISpecDir;
};
Defaults WindowsDefaults(const std::string& programData);

}  // namespace norvak::buildengine::cmd::craftmilld::config
