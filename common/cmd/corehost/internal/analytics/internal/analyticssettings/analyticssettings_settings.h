// The settings records of the usage analytics client. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::analytics::analyticssettings {

// The settings reported with usage analytics.
struct Settings {
  // The numbers and flags here have explicit initialisers, so a record made without a settings
  // source reads as 0 or false instead of holding indeterminate values.
  bool AnalyticsEnabled = false;
  bool KubernetesEnabled = false;
  std::string KubernetesMode;
  int64_t KubernetesNodesCount = 0;
  std::string KubernetesNodesVersion;
  int64_t UpdateInstallTime = 0;
  // Used together with IntegratedWslDistros to work out which distributions are integrated; the
  // heartbeat carries the resulting names, not this flag.
  bool EnableIntegrationWithDefaultWslDistro = false;
  std::vector<std::string> IntegratedWslDistros;
  // Goes into both the choice of provisioning mode and the lookup of the data disk's location.
  std::string CustomWslDistroDir;
  bool ExtensionsEnabled = false;
  bool ExtensionsPrivateMarketplace = false;
  bool OnlyMarketplaceExtensions = false;
  // The heartbeat field is spelled ShowExtensionSystemContainers, so the two cannot be paired by
  // name.
  bool ShowExtensionsSystemContainers = false;
  int64_t Cpus = 0;
  int64_t MemoryMiB = 0;
  int64_t SwapMiB = 0;
  int64_t DiskSizeMiB = 0;
  // Reported inverted, as AutomaticUpdates: false here becomes true there.
  bool DisableUpdate = false;
  bool UseResourceSaver = false;
  bool ShowGeneralNotifications = false;
  bool ShowAnnouncementNotifications = false;
  bool ShowSurveyNotifications = false;
  bool ShowPromotionalNotifications = false;
  int64_t AutoPauseTimeoutSeconds = 0;
  bool UseGrpcfuse = false;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool UseVirtualizationFrameworkRosetta = false;
  std::string NetworkType;
  bool UseTunnelry = false;
  // Only an exact "manual" matters to the heartbeat, which reports a yes or no instead of the
  // mode.
  std::string ProxyHTTPMode;
  bool UseContainerdSnapshotter = false;
  bool HostNetworkingEnabled = false;
  bool EnableWasmShims = false;
  // Reported as UsePrivilegedComponent.
  bool RequireCorvane = false;
  bool ContainerIsolation = false;
  // The heartbeat tells only whether this list and the next have entries, not what the entries
  // are.
  std::vector<std::string> SealcellNorvakSocketImgList;
  std::vector<std::string> SealcellNorvakSocketCmdList;
  bool BlockNorvakLoad = false;
  bool DogfoodFeatureFlagsEnabled = false;
  // Only the number of directories is reported, so the paths stay out of the heartbeat.
  std::vector<std::string> FilesharingDirectories;
  // Unix seconds; 0 stands for no login and leaves the heartbeat field unset.
  int64_t LastLoginDate = 0;
  // Locates the file system whose total size is reported; when empty, no size is looked up.
  std::string DataFolder;
  // While false, the platform collector skips distribution listing, provisioning mode and disk
  // location.
  bool WslEngineEnabled = false;
  bool EnableNorvakAI = false;
  bool EnableInference = false;
  bool EnableInferenceTCP = false;
  std::string InstallType;
};
// Reflection sees only the members listed here, so a field added to the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (AnalyticsEnabled, KubernetesEnabled, KubernetesMode, KubernetesNodesCount,
                       KubernetesNodesVersion, UpdateInstallTime, EnableIntegrationWithDefaultWslDistro,
                       IntegratedWslDistros, CustomWslDistroDir, ExtensionsEnabled,
                       ExtensionsPrivateMarketplace, OnlyMarketplaceExtensions,
                       ShowExtensionsSystemContainers, Cpus, MemoryMiB, SwapMiB, DiskSizeMiB, DisableUpdate,
                       UseResourceSaver, ShowGeneralNotifications, ShowAnnouncementNotifications,
                       ShowSurveyNotifications, ShowPromotionalNotifications, AutoPauseTimeoutSeconds,
                       UseGrpcfuse, UseLibkrun, UseVirtualizationFramework,
                       UseVirtualizationFrameworkVirtioFS, UseVirtualizationFrameworkRosetta, NetworkType,
                       UseTunnelry, ProxyHTTPMode, UseContainerdSnapshotter, HostNetworkingEnabled,
                       EnableWasmShims, RequireCorvane, ContainerIsolation, SealcellNorvakSocketImgList,
                       SealcellNorvakSocketCmdList, BlockNorvakLoad, DogfoodFeatureFlagsEnabled,
                       FilesharingDirectories, LastLoginDate, DataFolder, WslEngineEnabled, EnableNorvakAI,
                       EnableInference, EnableInferenceTCP, InstallType))

}  // namespace norvak::corehost::analytics::analyticssettings
