// The settings records of the engines. Each field reads the setting whose key is its name, letter case
// aside; the framework checks this against the schema when a view or updater is made.
// They sit in the engine package, beneath the lifecycle manager, because the engine interfaces take
// them; they keep the engines' namespace, which the settings catalogue names them by ("engines.Settings").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::corehost::engines {

// Which engine runs and on which hypervisor.
struct EngineModeSettings {
  bool UseWindowsContainers = false;
  bool NoWindowsContainers = false;
  bool WslEngineEnabled = false;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
};
BOOST_DESCRIBE_STRUCT(EngineModeSettings, (),
                      (UseWindowsContainers, NoWindowsContainers, WslEngineEnabled, UseLibkrun,
                       UseVirtualizationFramework))

// How the hypervisor hosts the VM.
struct HypervisorSettings {
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool RunWinServiceInWslMode = false;
  std::string CustomWslDistroDir;
};
BOOST_DESCRIBE_STRUCT(HypervisorSettings, (),
                      (UseVirtualizationFrameworkVirtioFS, RunWinServiceInWslMode, CustomWslDistroDir))

// The VM's resources.
struct VmSettings {
  std::string DataFolder;
  int64_t MemoryMiB = 0;
  int64_t SwapMiB = 0;
  int64_t Cpus = 0;
  int64_t DiskSizeMiB = 0;
  bool DiskTRIM = false;
  std::string DiskStats;
  bool DeprecatedCgroupv1 = false;
  bool KernelForUDP = false;
  bool UseVirtualizationFrameworkRosetta = false;
};
BOOST_DESCRIBE_STRUCT(VmSettings, (),
                      (DataFolder, MemoryMiB, SwapMiB, Cpus, DiskSizeMiB, DiskTRIM, DiskStats,
                       DeprecatedCgroupv1, KernelForUDP, UseVirtualizationFrameworkRosetta))

// The host folders shared with the VM and how.
struct FilesharingSettings {
  std::vector<std::string> FilesharingDirectories;
  bool WslEnableGrpcfuse = false;
  bool UseGrpcfuse = false;
};
BOOST_DESCRIBE_STRUCT(FilesharingSettings, (), (FilesharingDirectories, WslEnableGrpcfuse, UseGrpcfuse))

// The VM's network and the engine's exposure.
struct NetworkSettings {
  std::string TunnelryCIDR;
  std::string NetworkType;
  int64_t SocksProxyPort = 0;
  int64_t OverrideWindowsNorvakdPort = 0;
  std::string OverrideProxyExclude;
  bool ExposeNorvakAPIOnTCP2375 = false;
  bool HostNetworkingEnabled = false;
};
BOOST_DESCRIBE_STRUCT(NetworkSettings, (),
                      (TunnelryCIDR, NetworkType, SocksProxyPort, OverrideWindowsNorvakdPort,
                       OverrideProxyExclude, ExposeNorvakAPIOnTCP2375, HostNetworkingEnabled))

// Everything an engine start depends on.
struct EngineSettings : HypervisorSettings, VmSettings, FilesharingSettings, NetworkSettings {
  bool UseContainerdSnapshotter = false;
  std::string DefaultSnapshotter;
  int64_t LifecycleTimeoutSeconds = 0;
  bool WslUpdateRequired = false;
  std::string WslInstallMode;
  int64_t WslDiskCompactionThresholdGb = 0;
  bool ShowInstallScreen = false;
  bool ContainerIsolation = false;
  backend::app::NorvakdConfiguration WindowsNorvakdConfiguration;
};
BOOST_DESCRIBE_STRUCT(EngineSettings, (HypervisorSettings, VmSettings, FilesharingSettings, NetworkSettings),
                      (UseContainerdSnapshotter, DefaultSnapshotter, LifecycleTimeoutSeconds,
                       WslUpdateRequired, WslInstallMode, WslDiskCompactionThresholdGb, ShowInstallScreen,
                       ContainerIsolation, WindowsNorvakdConfiguration))

// The engines' record: its groups are flattened, so a change to one group field travels under that
// field's own name.
struct Settings : EngineModeSettings, EngineSettings {
  bool AnalyticsEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (EngineModeSettings, EngineSettings), (AnalyticsEnabled))

}  // namespace norvak::corehost::engines
