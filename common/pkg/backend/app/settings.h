// The application settings record: every settings key as one field, lockable settings as their
// lockable records. Its JSON form is one flat object keyed by the settings' JSON names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/json.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::backend::app {

// A described record holds at most 52 members, so the fields live in three embedded records whose
// fields are promoted: the record reads, writes and encodes as one flat record, in this order.
struct settingsFields1 {
  backend::app::LockableNorvakdConfiguration LinuxNorvakdConfiguration;
  backend::app::LockableNorvakdConfiguration WindowsNorvakdConfiguration;
  bool Stage = false;
  int64_t SettingsVersion = 0;
  bool AutoStart = false;
  std::string ActiveOrganizationName;
  bool UseCredentialHelper = false;
  std::string CredentialHelper;
  int64_t UpdateAvailableTime = 0;
  int64_t UpdateInstallTime = 0;
  backend::app::LockableBool DisableUpdate;
  backend::app::LockableBool DisableModulesUpdate;
  bool OpenUIOnStartupDisabled = false;
  backend::app::LockableBool AnalyticsEnabled;
  backend::app::LockableBool DisplayedOnboarding;
  bool DisableHardwareAcceleration = false;
  bool DisplayRestartDialog = false;
  std::vector<std::string> DisplayedElectronPopup;
  std::string LatestBannerKey;
  bool AcceptCanaryUpdates = false;
  backend::app::LockableBool UseNightlyBuildUpdates;
  backend::app::LockableBool AutoDownloadUpdates;
  int64_t LastLoginDate = 0;
  std::string ThemeSource;
  std::string ContainerTerminal;
  backend::app::LockableBool AllowExperimentalFeatures;
  backend::app::LockableBool AllowBetaFeatures;
  bool EnableSegmentDebug = false;
  bool UseResourceSaver = false;
  int64_t AutoPauseTimeoutSeconds = 0;
  int64_t AutoPauseTimedActivitySeconds = 0;
  bool NorvakDebugDefaultEnabled = false;
  backend::app::LockableBool DesktopTerminalEnabled;
  std::string TerminalFontFamily;
  int64_t TerminalFontSize = 0;
  bool DogfoodFeatureFlagsEnabled = false;
  std::string DataFolder;
  int64_t MemoryMiB = 0;
  int64_t SwapMiB = 0;
  int64_t Cpus = 0;
  int64_t DiskSizeMiB = 0;
  bool DiskTRIM = false;
  backend::app::LockableString TunnelryCIDR;
  int64_t SocksProxyPort = 0;
  bool KernelForUDP = false;
  backend::app::LockableString ProxyHTTPMode;
  backend::app::LockableString OverrideProxyHTTP;
  backend::app::LockableString OverrideProxyHTTPS;
  std::string OverrideProxyTCP;
  backend::app::LockableString OverrideProxyExclude;
};
BOOST_DESCRIBE_STRUCT(settingsFields1, (),
                      (LinuxNorvakdConfiguration, WindowsNorvakdConfiguration, Stage, SettingsVersion, AutoStart,
                       ActiveOrganizationName, UseCredentialHelper, CredentialHelper, UpdateAvailableTime,
                       UpdateInstallTime, DisableUpdate, DisableModulesUpdate, OpenUIOnStartupDisabled, AnalyticsEnabled,
                       DisplayedOnboarding, DisableHardwareAcceleration, DisplayRestartDialog, DisplayedElectronPopup,
                       LatestBannerKey, AcceptCanaryUpdates, UseNightlyBuildUpdates, AutoDownloadUpdates, LastLoginDate,
                       ThemeSource, ContainerTerminal, AllowExperimentalFeatures, AllowBetaFeatures, EnableSegmentDebug,
                       UseResourceSaver, AutoPauseTimeoutSeconds, AutoPauseTimedActivitySeconds, NorvakDebugDefaultEnabled,
                       DesktopTerminalEnabled, TerminalFontFamily, TerminalFontSize, DogfoodFeatureFlagsEnabled,
                       DataFolder, MemoryMiB, SwapMiB, Cpus, DiskSizeMiB, DiskTRIM, TunnelryCIDR, SocksProxyPort,
                       KernelForUDP, ProxyHTTPMode, OverrideProxyHTTP, OverrideProxyHTTPS, OverrideProxyTCP,
                       OverrideProxyExclude))
NORVAK_TAGS(settingsFields1,
            {"LinuxNorvakdConfiguration", R"(json:"linuxNorvakdConfiguration")"},
            {"WindowsNorvakdConfiguration", R"(json:"windowsNorvakdConfiguration")"},
            {"Stage", R"(json:"stage")"},
            {"SettingsVersion", R"(json:"settingsVersion")"},
            {"AutoStart", R"(json:"autoStart")"},
            {"ActiveOrganizationName", R"(json:"activeOrganizationName")"},
            {"UseCredentialHelper", R"(json:"useCredentialHelper")"},
            {"CredentialHelper", R"(json:"credentialHelper")"},
            {"UpdateAvailableTime", R"(json:"updateAvailableTime")"},
            {"UpdateInstallTime", R"(json:"updateInstallTime")"},
            {"DisableUpdate", R"(json:"disableUpdate")"},
            {"DisableModulesUpdate", R"(json:"disableModulesUpdate")"},
            {"OpenUIOnStartupDisabled", R"(json:"openUIOnStartupDisabled")"},
            {"AnalyticsEnabled", R"(json:"analyticsEnabled")"},
            {"DisplayedOnboarding", R"(json:"displayedOnboarding")"},
            {"DisableHardwareAcceleration", R"(json:"disableHardwareAcceleration")"},
            {"DisplayRestartDialog", R"(json:"displayRestartDialog")"},
            {"DisplayedElectronPopup", R"(json:"displayedElectronPopup")"},
            {"LatestBannerKey", R"(json:"latestBannerKey")"},
            {"AcceptCanaryUpdates", R"(json:"acceptCanaryUpdates")"},
            {"UseNightlyBuildUpdates", R"(json:"useNightlyBuildUpdates")"},
            {"AutoDownloadUpdates", R"(json:"autoDownloadUpdates")"},
            {"LastLoginDate", R"(json:"lastLoginDate")"},
            {"ThemeSource", R"(json:"themeSource")"},
            {"ContainerTerminal", R"(json:"containerTerminal")"},
            {"AllowExperimentalFeatures", R"(json:"allowExperimentalFeatures")"},
            {"AllowBetaFeatures", R"(json:"allowBetaFeatures")"},
            {"EnableSegmentDebug", R"(json:"enableSegmentDebug")"},
            {"UseResourceSaver", R"(json:"useResourceSaver")"},
            {"AutoPauseTimeoutSeconds", R"(json:"autoPauseTimeoutSeconds")"},
            {"AutoPauseTimedActivitySeconds", R"(json:"autoPauseTimedActivitySeconds")"},
            {"NorvakDebugDefaultEnabled", R"(json:"norvakDebugDefaultEnabled")"},
            {"DesktopTerminalEnabled", R"(json:"desktopTerminalEnabled")"},
            {"TerminalFontFamily", R"(json:"terminalFontFamily")"},
            {"TerminalFontSize", R"(json:"terminalFontSize")"},
            {"DogfoodFeatureFlagsEnabled", R"(json:"dogfoodFeatureFlagsEnabled")"},
            {"DataFolder", R"(json:"dataFolder")"},
            {"MemoryMiB", R"(json:"memoryMiB")"},
            {"SwapMiB", R"(json:"swapMiB")"},
            {"Cpus", R"(json:"cpus")"},
            {"DiskSizeMiB", R"(json:"diskSizeMiB")"},
            {"DiskTRIM", R"(json:"diskTRIM")"},
            {"TunnelryCIDR", R"(json:"tunnelryCIDR")"},
            {"SocksProxyPort", R"(json:"socksProxyPort")"},
            {"KernelForUDP", R"(json:"kernelForUDP")"},
            {"ProxyHTTPMode", R"(json:"proxyHttpMode")"},
            {"OverrideProxyHTTP", R"(json:"overrideProxyHttp")"},
            {"OverrideProxyHTTPS", R"(json:"overrideProxyHttps")"},
            {"OverrideProxyTCP", R"(json:"overrideProxyTCP")"},
            {"OverrideProxyExclude", R"(json:"overrideProxyExclude")"})

struct settingsFields2 {
  std::string OverrideProxyPAC;
  bool ProxyEnableKerberosNTLM = false;
  std::string ContainersProxyHTTPMode;
  std::string ContainersOverrideProxyHTTP;
  std::string ContainersOverrideProxyHTTPS;
  std::string ContainersOverrideProxyTCP;
  std::string ContainersOverrideProxyExclude;
  std::string ContainersOverrideProxyPAC;
  std::string ContainersOverrideProxyTransparentPorts;
  backend::app::LockableInt OverrideWindowsNorvakdPort;
  int64_t ProxyLocalhostPort = 0;
  backend::app::LockableStringArray FilesharingDirectories;
  std::vector<std::string> SynchronizedDirectories;
  bool HostNetworkingEnabled = false;
  bool IPv6Only = false;
  bool IPv4Only = false;
  std::optional<bool> ComposeAutoFileShares;
  backend::app::LockableBool KubernetesEnabled;
  backend::app::LockableString KubernetesMode;
  backend::app::LockableBool ShowKubernetesSystemContainers;
  std::string KubernetesImagesRepository;
  backend::app::LockableInt KubernetesNodesCount;
  backend::app::LockableString KubernetesNodesVersion;
  backend::app::LockableBool KubernetesDashboardEnabled;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  backend::app::LockableBool UseVirtualizationFrameworkVirtioFS;
  backend::app::LockableBool UseVirtualizationFrameworkRosetta;
  backend::app::LockableBool UseGrpcfuse;
  std::string NetworkType;
  bool UseTunnelry = false;
  int64_t TunnelryMaxPortIdleTime = 0;
  bool TunnelryTransparentProxy = false;
  bool UseWindowsContainers = false;
  bool NoWindowsContainers = false;
  backend::app::LockableBool WslEngineEnabled;
  bool WslEnableGrpcfuse = false;
  bool RunWinServiceInWslMode = false;
  std::string CustomWslDistroDir;
  bool DeprecatedCgroupv1 = false;
  bool EnableWasmShims = false;
  int64_t LifecycleTimeoutSeconds = 0;
  backend::app::LockableBool ExposeNorvakAPIOnTCP2375;
  backend::app::LockableBool ContainerIsolation;
  backend::app::LockableStringArray SealcellNorvakSocketImgList;
  backend::app::LockableBool SealcellNorvakSocketAllowDerivedImages;
  backend::app::LockableString SealcellNorvakSocketCmdListType;
  backend::app::LockableStringArray SealcellNorvakSocketCmdList;
  bool ShowInstallScreen = false;
  std::string WslInstallMode;
};
BOOST_DESCRIBE_STRUCT(settingsFields2, (),
                      (OverrideProxyPAC, ProxyEnableKerberosNTLM, ContainersProxyHTTPMode, ContainersOverrideProxyHTTP,
                       ContainersOverrideProxyHTTPS, ContainersOverrideProxyTCP, ContainersOverrideProxyExclude,
                       ContainersOverrideProxyPAC, ContainersOverrideProxyTransparentPorts, OverrideWindowsNorvakdPort,
                       ProxyLocalhostPort, FilesharingDirectories, SynchronizedDirectories, HostNetworkingEnabled,
                       IPv6Only, IPv4Only, ComposeAutoFileShares, KubernetesEnabled, KubernetesMode,
                       ShowKubernetesSystemContainers, KubernetesImagesRepository, KubernetesNodesCount,
                       KubernetesNodesVersion, KubernetesDashboardEnabled, UseLibkrun, UseVirtualizationFramework,
                       UseVirtualizationFrameworkVirtioFS, UseVirtualizationFrameworkRosetta, UseGrpcfuse, NetworkType,
                       UseTunnelry, TunnelryMaxPortIdleTime, TunnelryTransparentProxy, UseWindowsContainers,
                       NoWindowsContainers, WslEngineEnabled, WslEnableGrpcfuse, RunWinServiceInWslMode,
                       CustomWslDistroDir, DeprecatedCgroupv1, EnableWasmShims, LifecycleTimeoutSeconds,
                       ExposeNorvakAPIOnTCP2375, ContainerIsolation, SealcellNorvakSocketImgList,
                       SealcellNorvakSocketAllowDerivedImages, SealcellNorvakSocketCmdListType,
                       SealcellNorvakSocketCmdList, ShowInstallScreen, WslInstallMode))
NORVAK_TAGS(settingsFields2,
            {"OverrideProxyPAC", R"(json:"overrideProxyPAC")"},
            {"ProxyEnableKerberosNTLM", R"(json:"proxyEnableKerberosNTLM")"},
            {"ContainersProxyHTTPMode", R"(json:"containersProxyHttpMode")"},
            {"ContainersOverrideProxyHTTP", R"(json:"containersOverrideProxyHttp")"},
            {"ContainersOverrideProxyHTTPS", R"(json:"containersOverrideProxyHttps")"},
            {"ContainersOverrideProxyTCP", R"(json:"containersOverrideProxyTCP")"},
            {"ContainersOverrideProxyExclude", R"(json:"containersOverrideProxyExclude")"},
            {"ContainersOverrideProxyPAC", R"(json:"containersOverrideProxyPAC")"},
            {"ContainersOverrideProxyTransparentPorts", R"(json:"containersOverrideProxyTransparentPorts")"},
            {"OverrideWindowsNorvakdPort", R"(json:"overrideWindowsNorvakdPort")"},
            {"ProxyLocalhostPort", R"(json:"proxyLocalhostPort")"},
            {"FilesharingDirectories", R"(json:"filesharingDirectories")"},
            {"SynchronizedDirectories", R"(json:"synchronizedDirectories")"},
            {"HostNetworkingEnabled", R"(json:"hostNetworkingEnabled")"},
            {"IPv6Only", R"(json:"ipV6Only")"},
            {"IPv4Only", R"(json:"ipV4Only")"},
            {"ComposeAutoFileShares", R"(json:"composeAutoFileShares")"},
            {"KubernetesEnabled", R"(json:"kubernetesEnabled")"},
            {"KubernetesMode", R"(json:"kubernetesMode")"},
            {"ShowKubernetesSystemContainers", R"(json:"showKubernetesSystemContainers")"},
            {"KubernetesImagesRepository", R"(json:"kubernetesImagesRepository")"},
            {"KubernetesNodesCount", R"(json:"kubernetesNodesCount")"},
            {"KubernetesNodesVersion", R"(json:"kubernetesNodesVersion")"},
            {"KubernetesDashboardEnabled", R"(json:"kubernetesDashboardEnabled")"},
            {"UseLibkrun", R"(json:"useLibkrun")"},
            {"UseVirtualizationFramework", R"(json:"useVirtualizationFramework")"},
            {"UseVirtualizationFrameworkVirtioFS", R"(json:"useVirtualizationFrameworkVirtioFS")"},
            {"UseVirtualizationFrameworkRosetta", R"(json:"useVirtualizationFrameworkRosetta")"},
            {"UseGrpcfuse", R"(json:"useGrpcfuse")"},
            {"NetworkType", R"(json:"networkType")"},
            {"UseTunnelry", R"(json:"useTunnelry")"},
            {"TunnelryMaxPortIdleTime", R"(json:"tunnelryMaxPortIdleTime")"},
            {"TunnelryTransparentProxy", R"(json:"tunnelryTransparentProxy")"},
            {"UseWindowsContainers", R"(json:"useWindowsContainers")"},
            {"NoWindowsContainers", R"(json:"noWindowsContainers")"},
            {"WslEngineEnabled", R"(json:"wslEngineEnabled")"},
            {"WslEnableGrpcfuse", R"(json:"wslEnableGrpcfuse")"},
            {"RunWinServiceInWslMode", R"(json:"runWinServiceInWslMode")"},
            {"CustomWslDistroDir", R"(json:"customWslDistroDir")"},
            {"DeprecatedCgroupv1", R"(json:"deprecatedCgroupv1")"},
            {"EnableWasmShims", R"(json:"enableWasmShims")"},
            {"LifecycleTimeoutSeconds", R"(json:"lifecycleTimeoutSeconds")"},
            {"ExposeNorvakAPIOnTCP2375", R"(json:"exposeNorvakAPIOnTCP2375")"},
            {"ContainerIsolation", R"(json:"containerIsolation")"},
            {"SealcellNorvakSocketImgList", R"(json:"sealcellNorvakSocketImgList")"},
            {"SealcellNorvakSocketAllowDerivedImages", R"(json:"sealcellNorvakSocketAllowDerivedImages")"},
            {"SealcellNorvakSocketCmdListType", R"(json:"sealcellNorvakSocketCmdListType")"},
            {"SealcellNorvakSocketCmdList", R"(json:"sealcellNorvakSocketCmdList")"},
            {"ShowInstallScreen", R"(json:"showInstallScreen")"},
            {"WslInstallMode", R"(json:"wslInstallMode")"})

struct settingsFields3 {
  bool WslUpdateRequired = false;
  backend::app::LockableBool BlockNorvakLoad;
  bool DevEnvironmentsEnabled = false;
  bool TranslumeEnabled = false;
  backend::app::LockableBool ExtensionsEnabled;
  backend::app::LockableBool OnlyMarketplaceExtensions;
  bool ShowExtensionsSystemContainers = false;
  backend::app::LockableBool ExtensionsPrivateMarketplace;
  backend::app::LockableString ExtensionsPrivateMarketplaceAdminContactURL;
  backend::app::LockableBool SbomIndexing;
  backend::app::LockableBool UseBackgroundIndexing;
  bool LookwardOsNotificationsEnabled = false;
  bool LookwardNotificationPopupsEnabled = false;
  std::string NorvakBinInstallPath;
  bool EnableDefaultNorvakSocket = false;
  bool EnableIntegrityCheck = false;
  bool UpdateHostsFile = false;
  bool RequireCorvane = false;
  std::string InstallType;
  std::string NorvakAppLaunchPath;
  bool BackupData = false;
  std::string DiskFlush;
  std::string DiskStats;
  int64_t TunnelryMTU = 0;
  std::string TunnelryAllowedBindAddresses;
  int64_t TunnelryMaxConnections = 0;
  std::vector<std::string> IntegratedWslDistros;
  bool EnableIntegrationWithDefaultWslDistro = false;
  bool SkipUpdateToWSLPrompt = false;
  bool SkipWSLMountPerfWarning = false;
  int64_t WslDiskCompactionThresholdGb = 0;
  bool DisplaySwitchWinLinContainers = false;
  bool Displayed18362Deprecation = false;
  bool ShowGeneralNotifications = false;
  bool ShowSurveyNotifications = false;
  bool ShowAnnouncementNotifications = false;
  bool ShowPromotionalNotifications = false;
  bool UseContainerdSnapshotter = false;
  std::optional<int64_t> LastContainerdSnapshotterEnable;
  std::string DefaultSnapshotter;
  bool IsSealcellSupportedOnHost = false;
  backend::app::LockableBool EnableNorvakAI;
  backend::app::LockableBool EnableInference;
  backend::app::LockableBool EnableInferenceTCP;
  backend::app::LockableInt EnableInferenceTCPPort;
  backend::app::LockableString NorvakDesktopServerURL;
  bool EnableCliHints = false;
  bool EnableComposeV1Alias = false;
};
BOOST_DESCRIBE_STRUCT(settingsFields3, (),
                      (WslUpdateRequired, BlockNorvakLoad, DevEnvironmentsEnabled, TranslumeEnabled, ExtensionsEnabled,
                       OnlyMarketplaceExtensions, ShowExtensionsSystemContainers, ExtensionsPrivateMarketplace,
                       ExtensionsPrivateMarketplaceAdminContactURL, SbomIndexing, UseBackgroundIndexing,
                       LookwardOsNotificationsEnabled, LookwardNotificationPopupsEnabled, NorvakBinInstallPath,
                       EnableDefaultNorvakSocket, EnableIntegrityCheck, UpdateHostsFile, RequireCorvane, InstallType,
                       NorvakAppLaunchPath, BackupData, DiskFlush, DiskStats, TunnelryMTU, TunnelryAllowedBindAddresses,
                       TunnelryMaxConnections, IntegratedWslDistros, EnableIntegrationWithDefaultWslDistro,
                       SkipUpdateToWSLPrompt, SkipWSLMountPerfWarning, WslDiskCompactionThresholdGb,
                       DisplaySwitchWinLinContainers, Displayed18362Deprecation, ShowGeneralNotifications,
                       ShowSurveyNotifications, ShowAnnouncementNotifications, ShowPromotionalNotifications,
                       UseContainerdSnapshotter, LastContainerdSnapshotterEnable, DefaultSnapshotter,
                       IsSealcellSupportedOnHost, EnableNorvakAI, EnableInference, EnableInferenceTCP,
                       EnableInferenceTCPPort, NorvakDesktopServerURL, EnableCliHints, EnableComposeV1Alias))
NORVAK_TAGS(settingsFields3,
            {"WslUpdateRequired", R"(json:"wslUpdateRequired")"},
            {"BlockNorvakLoad", R"(json:"blockNorvakLoad")"},
            {"DevEnvironmentsEnabled", R"(json:"devEnvironmentsEnabled")"},
            {"TranslumeEnabled", R"(json:"translumeEnabled")"},
            {"ExtensionsEnabled", R"(json:"extensionsEnabled")"},
            {"OnlyMarketplaceExtensions", R"(json:"onlyMarketplaceExtensions")"},
            {"ShowExtensionsSystemContainers", R"(json:"showExtensionsSystemContainers")"},
            {"ExtensionsPrivateMarketplace", R"(json:"extensionsPrivateMarketplace")"},
            {"ExtensionsPrivateMarketplaceAdminContactURL", R"(json:"extensionsPrivateMarketplaceAdminContactURL")"},
            {"SbomIndexing", R"(json:"sbomIndexing")"},
            {"UseBackgroundIndexing", R"(json:"useBackgroundIndexing")"},
            {"LookwardOsNotificationsEnabled", R"(json:"lookwardOsNotificationsEnabled")"},
            {"LookwardNotificationPopupsEnabled", R"(json:"lookwardNotificationPopupsEnabled")"},
            {"NorvakBinInstallPath", R"(json:"norvakBinInstallPath")"},
            {"EnableDefaultNorvakSocket", R"(json:"enableDefaultNorvakSocket")"},
            {"EnableIntegrityCheck", R"(json:"enableIntegrityCheck")"},
            {"UpdateHostsFile", R"(json:"updateHostsFile")"},
            {"RequireCorvane", R"(json:"requireCorvane")"},
            {"InstallType", R"(json:"installType")"},
            {"NorvakAppLaunchPath", R"(json:"norvakAppLaunchPath")"},
            {"BackupData", R"(json:"backupData")"},
            {"DiskFlush", R"(json:"diskFlush")"},
            {"DiskStats", R"(json:"diskStats")"},
            {"TunnelryMTU", R"(json:"tunnelryMTU")"},
            {"TunnelryAllowedBindAddresses", R"(json:"tunnelryAllowedBindAddresses")"},
            {"TunnelryMaxConnections", R"(json:"tunnelryMaxConnections")"},
            {"IntegratedWslDistros", R"(json:"integratedWslDistros")"},
            {"EnableIntegrationWithDefaultWslDistro", R"(json:"enableIntegrationWithDefaultWslDistro")"},
            {"SkipUpdateToWSLPrompt", R"(json:"skipUpdateToWSLPrompt")"},
            {"SkipWSLMountPerfWarning", R"(json:"skipWSLMountPerfWarning")"},
            {"WslDiskCompactionThresholdGb", R"(json:"wslDiskCompactionThresholdGb")"},
            {"DisplaySwitchWinLinContainers", R"(json:"displaySwitchWinLinContainers")"},
            {"Displayed18362Deprecation", R"(json:"displayed18362Deprecation")"},
            {"ShowGeneralNotifications", R"(json:"showGeneralNotifications")"},
            {"ShowSurveyNotifications", R"(json:"showSurveyNotifications")"},
            {"ShowAnnouncementNotifications", R"(json:"showAnnouncementNotifications")"},
            {"ShowPromotionalNotifications", R"(json:"showPromotionalNotifications")"},
            {"UseContainerdSnapshotter", R"(json:"useContainerdSnapshotter")"},
            {"LastContainerdSnapshotterEnable", R"(json:"lastContainerdSnapshotterEnable")"},
            {"DefaultSnapshotter", R"(json:"defaultSnapshotter")"},
            {"IsSealcellSupportedOnHost", R"(json:"-")"},
            {"EnableNorvakAI", R"(json:"enableNorvakAI")"},
            {"EnableInference", R"(json:"enableInference")"},
            {"EnableInferenceTCP", R"(json:"enableInferenceTCP")"},
            {"EnableInferenceTCPPort", R"(json:"enableInferenceTCPPort")"},
            {"NorvakDesktopServerURL", R"(json:"norvakDesktopServerURL")"},
            {"EnableCliHints", R"(json:"enableCliHints")"},
            {"EnableComposeV1Alias", R"(json:"enableComposeV1Alias")"})
struct Settings : settingsFields1, settingsFields2, settingsFields3 {};
BOOST_DESCRIBE_STRUCT(Settings, (settingsFields1, settingsFields2, settingsFields3), ())

// The flat wire form: one member per JSON key of the record, a lockable one holding its bare value.
using FlatSettings = std::map<std::string, base::json::Any>;

}  // namespace norvak::backend::app

NORVAK_JSON_EXTERN(norvak::backend::app::Settings);
