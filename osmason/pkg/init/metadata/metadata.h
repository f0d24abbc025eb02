// The host's settings inside the VM: fetched from the backend once they arrive, kept for
// every task of the process, and turned into the run configuration (small files under
// /run/config) and the engine's configuration file.
//
// A fetch that fails is not kept: the next caller asks the host again, so that a backend
// that was not reachable yet at the VM's start does not leave the VM without settings for
// its whole life. A fetch that succeeded is kept and never refreshed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::init::metadata {

// The fields of the host's flat settings that the VM reads.
struct FlatSettings {
  std::string NetworkType;
  std::string TunnelryCIDR;
  bool UseContainerdSnapshotter = false;
  std::string DefaultSnapshotter;
  bool IpV6Only = false;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool UseVirtualizationFrameworkRosetta = false;
  bool UseGrpcfuse = false;
  bool UseWindowsContainers = false;
  bool WslEngineEnabled = false;
  bool WslEnableGrpcfuse = false;
  bool ContainerIsolation = false;
  uint64_t SwapMiB = 0;
  int64_t SocksProxyPort = 0;
  bool HostNetworkingEnabled = false;
  // The host folders shared with the VM.
  std::vector<std::string> FilesharingDirectories;
};
BOOST_DESCRIBE_STRUCT(FlatSettings, (),
                      (NetworkType, TunnelryCIDR, UseContainerdSnapshotter, DefaultSnapshotter, IpV6Only, UseLibkrun,
                       UseVirtualizationFramework, UseVirtualizationFrameworkVirtioFS, UseVirtualizationFrameworkRosetta, UseGrpcfuse,
                       UseWindowsContainers, WslEngineEnabled, WslEnableGrpcfuse, ContainerIsolation, SwapMiB, SocksProxyPort, HostNetworkingEnabled,
                       FilesharingDirectories))

struct HostInfo {
  std::string OS;
  std::string MajorVersion;
};
struct TelemetryConfig {
  bool Enabled = false;
  std::string UserID;
};

// The backend routes the VM reads; the bodies as the host sends them (JSON).
class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<std::string> FlatSettingsJSON(const base::Context& ctx) = 0;  // "/app/settings/flat"
  virtual base::Result<HostInfo> SystemInfo(const base::Context& ctx) = 0;            // "/system/info"
  virtual base::Result<TelemetryConfig> Telemetry(const base::Context& ctx) = 0;      // "/telemetry"
  virtual base::Result<std::string> DaemonJSON(const base::Context& ctx) = 0;         // "/engine/daemon.json"
};

// A value fetched on first use and kept once it arrived; failures are retried by the next
// caller. Concurrent first callers share one fetch.
template <typename T>
class Kept {
 public:
  base::Result<T> Get(const std::function<base::Result<T>()>& fetch) {
    std::lock_guard lock(m_);
    if (value_) return *value_;
    auto r = fetch();
    if (r.ok()) value_ = *r;
    return r;
  }

 private:
  std::mutex m_;
  std::optional<T> value_;
};

// What the VM's tasks read of the host's settings.
class Metadata {
 public:
  // root: where "/run/config" and "/run/resolvconf" lie ("" for "/"). eth0_mtu: the MTU of
  // eth0, or an error when there is no such link.
  Metadata(std::shared_ptr<Host> host, std::string root, std::function<base::Result<int>()> eth0_mtu);

  base::Result<FlatSettings> GetSettings(const base::Context& ctx);
  base::Result<HostInfo> GetHostInfo(const base::Context& ctx);
  base::Result<TelemetryConfig> GetTelemetryConfig(const base::Context& ctx);

  base::Error WriteRunConfig(const base::Context& ctx, bool wsl2);
  base::Error WriteDaemonJSON(const base::Context& ctx, bool wsl2);

 private:
  // The user's engine configuration as the host holds it.
  base::Result<std::string> GetUserDaemonJSON(const base::Context& ctx);
  base::Result<std::string> GetDaemonJSON(const base::Context& ctx, bool wsl2);

  std::shared_ptr<Host> host_;
  std::string root_;
  std::function<base::Result<int>()> eth0_mtu_;
  Kept<FlatSettings> settings_;
  Kept<HostInfo> info_;
  Kept<TelemetryConfig> telemetry_;
  Kept<std::string> user_daemon_;
  Kept<std::string> daemon_;
};

// The file-sharing mode for the host OS and settings; an error for an unknown OS.
base::Result<std::string> FileSharingMode(const std::string& os, const FlatSettings& s);

// The engine configuration the VM writes, from the user's (JSON text): hosts merged in, the
// keys the VM needs added or overwritten, compact with sorted keys.
struct MergeInputs {
  std::vector<std::string> hosts;
  bool wsl2 = false;
  bool sealcell = false;
  std::function<base::Result<int>()> eth0_mtu;
};
base::Result<std::string> OverwriteDaemonConfiguration(std::string_view user_json, const FlatSettings& s,
                                                       const MergeInputs& in);

// Host n (1..254) of an IPv4 /24 in CIDR form.
base::Result<std::string> HostAddress(std::string_view cidr, int n);

}  // namespace norvak::osmason::init::metadata
