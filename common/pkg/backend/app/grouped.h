// The grouped settings form: the settings as the desktop user interface shows and edits them,
// sorted by screen, with lockable settings carrying their lock next to the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::backend::app {

// One shared host folder.
struct Fileshare {
  // The initialiser matters for bool and integer members, which would otherwise start
  // indeterminate in a default-initialised record; strings, vectors and optionals start empty by
  // themselves.
  bool Cached = false;
  std::string Path;
};
// A field lives in three places that have to agree: the struct, this list and the tags. One
// missing from this list is invisible to Boost.Describe, although the struct still compiles with
// it.
BOOST_DESCRIBE_STRUCT(Fileshare, (), (Cached, Path))
NORVAK_TAGS(Fileshare, {"Cached", R"(json:"cached")"}, {"Path", R"(json:"path")"})

struct CliSettings {
  // The two plain bools have no lock beside them; of this group only UseGrpcfuse can be locked.
  bool EnableComposeV1Alias = false;
  bool EnableHints = false;
  LockableBool UseGrpcfuse;
};
// The tags in this header carry no omitempty, so a false, a 0 or an empty string keeps its key.
// The keys differ from the member names just in the lower-case first letter: EnableHints becomes
// enableHints.
BOOST_DESCRIBE_STRUCT(CliSettings, (), (EnableComposeV1Alias, EnableHints, UseGrpcfuse))
NORVAK_TAGS(CliSettings, {"EnableComposeV1Alias", R"(json:"enableComposeV1Alias")"},
            {"EnableHints", R"(json:"enableHints")"}, {"UseGrpcfuse", R"(json:"useGrpcfuse")"})

// The desktop screen has more members than one described record may hold: two embedded halves.
struct desktopSettings1 {
  LockableBool AllowBetaFeatures;
  LockableBool AllowExperimentalFeatures;
  LockableBool AnalyticsEnabled;
  LockableBool AutoDownloadUpdates;
  // This and the next member count whole seconds in their names and keys: 90 is a minute and a
  // half, and a fraction cannot be held.
  int64_t AutoPauseTimedActivitySeconds = 0;
  int64_t AutoPauseTimeoutSeconds = 0;
  bool AutoStart = false;
  bool BackupData = false;
  LockableBool BlockNorvakLoad;
  // The CanUse flags are stored apart from the choices they relate to, which sit in
  // desktopSettings2: CanUseLibkrun here, UseLibkrun there. Nothing in these records ties a pair
  // together, so a record can hold true for the choice and false for the ability.
  bool CanUseContainerIsolation = false;
  bool CanUseLibkrun = false;
  bool CanUseVirtualizationFramework = false;
  // Unlike the choice of the same name without Can, this flag is a plain bool and has no lock. The
  // same holds for the VirtioFS flag below.
  bool CanUseVirtualizationFrameworkRosetta = false;
  bool CanUseVirtualizationFrameworkVirtioFS = false;
  // Three states instead of two: no value, false and true. Test has_value() before reading it,
  // because "not set" must not be taken for false; a default-built record holds no value.
  std::optional<bool> ComposeAutoFileShares;
  bool TranslumeEnabled = false;
  std::string ContainerTerminal;
  LockableBool DesktopTerminalEnabled;
  bool DevEnvironmentsEnabled = false;
  bool DisableHardwareAcceleration = false;
  LockableBool DisableModulesUpdate;
  LockableBool DisableUpdate;
  bool DisplaySwitchWinLinContainers = false;
  LockableBool DisplayedOnboarding;
  bool NorvakDebugDefaultEnabled = false;
  LockableString NorvakDesktopServerURL;
  // This and the next three members each carry their own lock. The command list and its type are
  // separate members, so locking or changing one does not touch the other, and code that updates
  // both has to set both.
  LockableBool SealcellNorvakSocketAllowDerivedImages;
  LockableStringArray SealcellNorvakSocketCmdList;
  LockableString SealcellNorvakSocketCmdListType;
  LockableStringArray SealcellNorvakSocketImgList;
  LockableBool EnableNorvakAI;
  LockableBool EnableInference;
  // The switch and the port below are independent values: turning the switch off does not clear
  // the port, so a stored port does not prove that the listener is wanted.
  LockableBool EnableInferenceTCP;
  LockableInt EnableInferenceTCPPort;
  bool EnableSegmentDebug = false;
  bool EnableWasmShims = false;
};
// This half already holds 36 members and the other 35, 71 in all. Check the limit on described
// members before adding to either one; a further base struct is the way to grow beyond it.
BOOST_DESCRIBE_STRUCT(desktopSettings1, (), (AllowBetaFeatures, AllowExperimentalFeatures, AnalyticsEnabled, AutoDownloadUpdates,
                       AutoPauseTimedActivitySeconds, AutoPauseTimeoutSeconds, AutoStart, BackupData, BlockNorvakLoad,
                       CanUseContainerIsolation, CanUseLibkrun, CanUseVirtualizationFramework,
                       CanUseVirtualizationFrameworkRosetta, CanUseVirtualizationFrameworkVirtioFS, ComposeAutoFileShares,
                       TranslumeEnabled, ContainerTerminal, DesktopTerminalEnabled, DevEnvironmentsEnabled,
                       DisableHardwareAcceleration, DisableModulesUpdate, DisableUpdate, DisplaySwitchWinLinContainers,
                       DisplayedOnboarding, NorvakDebugDefaultEnabled, NorvakDesktopServerURL,
                       SealcellNorvakSocketAllowDerivedImages, SealcellNorvakSocketCmdList,
                       SealcellNorvakSocketCmdListType, SealcellNorvakSocketImgList, EnableNorvakAI, EnableInference,
                       EnableInferenceTCP, EnableInferenceTCPPort, EnableSegmentDebug, EnableWasmShims))
NORVAK_TAGS(desktopSettings1,
            {"AllowBetaFeatures", R"(json:"allowBetaFeatures")"},
            {"AllowExperimentalFeatures", R"(json:"allowExperimentalFeatures")"},
            {"AnalyticsEnabled", R"(json:"analyticsEnabled")"},
            {"AutoDownloadUpdates", R"(json:"autoDownloadUpdates")"},
            {"AutoPauseTimedActivitySeconds", R"(json:"autoPauseTimedActivitySeconds")"},
            {"AutoPauseTimeoutSeconds", R"(json:"autoPauseTimeoutSeconds")"},
            {"AutoStart", R"(json:"autoStart")"},
            {"BackupData", R"(json:"backupData")"},
            {"BlockNorvakLoad", R"(json:"blockNorvakLoad")"},
            {"CanUseContainerIsolation", R"(json:"canUseContainerIsolation")"},
            {"CanUseLibkrun", R"(json:"canUseLibkrun")"},
            {"CanUseVirtualizationFramework", R"(json:"canUseVirtualizationFramework")"},
            {"CanUseVirtualizationFrameworkRosetta", R"(json:"canUseVirtualizationFrameworkRosetta")"},
            {"CanUseVirtualizationFrameworkVirtioFS", R"(json:"canUseVirtualizationFrameworkVirtioFS")"},
            {"ComposeAutoFileShares", R"(json:"composeAutoFileShares")"},
            {"TranslumeEnabled", R"(json:"translumeEnabled")"},
            {"ContainerTerminal", R"(json:"containerTerminal")"},
            {"DesktopTerminalEnabled", R"(json:"desktopTerminalEnabled")"},
            {"DevEnvironmentsEnabled", R"(json:"devEnvironmentsEnabled")"},
            {"DisableHardwareAcceleration", R"(json:"disableHardwareAcceleration")"},
            {"DisableModulesUpdate", R"(json:"disableModulesUpdate")"},
            {"DisableUpdate", R"(json:"disableUpdate")"},
            {"DisplaySwitchWinLinContainers", R"(json:"displaySwitchWinLinContainers")"},
            {"DisplayedOnboarding", R"(json:"displayedOnboarding")"},
            {"NorvakDebugDefaultEnabled", R"(json:"norvakDebugDefaultEnabled")"},
            {"NorvakDesktopServerURL", R"(json:"norvakDesktopServerURL")"},
            {"SealcellNorvakSocketAllowDerivedImages", R"(json:"sealcellNorvakSocketAllowDerivedImages")"},
            {"SealcellNorvakSocketCmdList", R"(json:"sealcellNorvakSocketCmdList")"},
            {"SealcellNorvakSocketCmdListType", R"(json:"sealcellNorvakSocketCmdListType")"},
            {"SealcellNorvakSocketImgList", R"(json:"sealcellNorvakSocketImgList")"},
            {"EnableNorvakAI", R"(json:"enableNorvakAI")"},
            {"EnableInference", R"(json:"enableInference")"},
            {"EnableInferenceTCP", R"(json:"enableInferenceTCP")"},
            {"EnableInferenceTCPPort", R"(json:"enableInferenceTCPPort")"},
            {"EnableSegmentDebug", R"(json:"enableSegmentDebug")"},
            {"EnableWasmShims", R"(json:"enableWasmShims")"})

struct desktopSettings2 {
  // Names in this half must differ from those in desktopSettings1. Both are bases of
  // DesktopSettings, so a name present in the two would be ambiguous when reached through the
  // derived struct.
  LockableBool ContainerIsolation;
  LockableBool ExportInsecureDaemon;
  bool MustDisplayVirtualizationFrameworkSwitch = false;
  bool NoWindowsContainers = false;
  // Stored in the negative, so the default false means that opening at startup is not disabled.
  // NoWindowsContainers above is negative too; take care to invert when binding either one to a
  // positive check box.
  bool OpenUIOnStartupDisabled = false;
  bool RunWinServiceInWslMode = false;
  LockableBool SbomIndexing;
  bool LookwardNotificationPopupsEnabled = false;
  bool LookwardOsNotificationsEnabled = false;
  // The four notification flags of this kind start as false, so a record that was never filled
  // asks for none of them. ShowInstallScreen, which stands among them, is not a notification flag.
  bool ShowAnnouncementNotifications = false;
  bool ShowGeneralNotifications = false;
  bool ShowInstallScreen = false;
  bool ShowPromotionalNotifications = false;
  bool ShowSurveyNotifications = false;
  // A bool, so it can answer yes or no but cannot name one stage out of several.
  bool Stage = false;
  std::string TerminalFontFamily;
  int64_t TerminalFontSize = 0;
  std::string ThemeSource;
  // Neither the type nor the key of the two update times gives a unit, and 0 is also what an
  // unfilled record holds. Look at the code that fills them before doing arithmetic or comparing
  // them with a clock.
  int64_t UpdateAvailableTime = 0;
  int64_t UpdateInstallTime = 0;
  LockableBool UseBackgroundIndexing;
  bool UseContainerdSnapshotter = false;
  bool UseCredentialHelper = false;
  // UseLibkrun and UseVirtualizationFramework are two separate bools, not one choice, so the
  // record can represent both as true or both as false.
  bool UseLibkrun = false;
  LockableBool UseNightlyBuildUpdates;
  bool UseResourceSaver = false;
  bool UseVirtualizationFramework = false;
  LockableBool UseVirtualizationFrameworkRosetta;
  LockableBool UseVirtualizationFrameworkVirtioFS;
  // Only the switch is on this screen. The details are elsewhere in the grouped form: the limits
  // and MTU in TunnelrySettings, under the key tunnelry, and the address range in NetworkSettings,
  // under vm, network, tunnelryCIDR.
  bool UseTunnelry = false;
  // A plain bool of its own, distinct from the lockable UseGrpcfuse in CliSettings; changing one
  // leaves the other as it was.
  bool WslEnableGrpcfuse = false;
  LockableBool WslEngineEnabled;
  // InstallSettings has a member with this same name and key. They are two values, at
  // desktop.wslInstallMode and install.wslInstallMode, and nothing here keeps them equal, so code
  // that changes the mode has to decide about both.
  std::string WslInstallMode;
  std::string WslPreconditionMessage;
  bool WslUpdateRequired = false;
};
BOOST_DESCRIBE_STRUCT(desktopSettings2, (), (ContainerIsolation, ExportInsecureDaemon, MustDisplayVirtualizationFrameworkSwitch,
                       NoWindowsContainers, OpenUIOnStartupDisabled, RunWinServiceInWslMode, SbomIndexing,
                       LookwardNotificationPopupsEnabled, LookwardOsNotificationsEnabled, ShowAnnouncementNotifications,
                       ShowGeneralNotifications, ShowInstallScreen, ShowPromotionalNotifications, ShowSurveyNotifications,
                       Stage, TerminalFontFamily, TerminalFontSize, ThemeSource, UpdateAvailableTime, UpdateInstallTime,
                       UseBackgroundIndexing, UseContainerdSnapshotter, UseCredentialHelper, UseLibkrun,
                       UseNightlyBuildUpdates, UseResourceSaver, UseVirtualizationFramework,
                       UseVirtualizationFrameworkRosetta, UseVirtualizationFrameworkVirtioFS, UseTunnelry,
                       WslEnableGrpcfuse, WslEngineEnabled, WslInstallMode, WslPreconditionMessage, WslUpdateRequired))
NORVAK_TAGS(desktopSettings2,
            {"ContainerIsolation", R"(json:"containerIsolation")"},
            {"ExportInsecureDaemon", R"(json:"exportInsecureDaemon")"},
            {"MustDisplayVirtualizationFrameworkSwitch", R"(json:"mustDisplayVirtualizationFrameworkSwitch")"},
            {"NoWindowsContainers", R"(json:"noWindowsContainers")"},
            {"OpenUIOnStartupDisabled", R"(json:"openUIOnStartupDisabled")"},
            {"RunWinServiceInWslMode", R"(json:"runWinServiceInWslMode")"},
            {"SbomIndexing", R"(json:"sbomIndexing")"},
            {"LookwardNotificationPopupsEnabled", R"(json:"lookwardNotificationPopupsEnabled")"},
            {"LookwardOsNotificationsEnabled", R"(json:"lookwardOsNotificationsEnabled")"},
            {"ShowAnnouncementNotifications", R"(json:"showAnnouncementNotifications")"},
            {"ShowGeneralNotifications", R"(json:"showGeneralNotifications")"},
            {"ShowInstallScreen", R"(json:"showInstallScreen")"},
            {"ShowPromotionalNotifications", R"(json:"showPromotionalNotifications")"},
            {"ShowSurveyNotifications", R"(json:"showSurveyNotifications")"},
            {"Stage", R"(json:"stage")"},
            {"TerminalFontFamily", R"(json:"terminalFontFamily")"},
            {"TerminalFontSize", R"(json:"terminalFontSize")"},
            {"ThemeSource", R"(json:"themeSource")"},
            {"UpdateAvailableTime", R"(json:"updateAvailableTime")"},
            {"UpdateInstallTime", R"(json:"updateInstallTime")"},
            {"UseBackgroundIndexing", R"(json:"useBackgroundIndexing")"},
            {"UseContainerdSnapshotter", R"(json:"useContainerdSnapshotter")"},
            {"UseCredentialHelper", R"(json:"useCredentialHelper")"},
            {"UseLibkrun", R"(json:"useLibkrun")"},
            {"UseNightlyBuildUpdates", R"(json:"useNightlyBuildUpdates")"},
            {"UseResourceSaver", R"(json:"useResourceSaver")"},
            {"UseVirtualizationFramework", R"(json:"useVirtualizationFramework")"},
            {"UseVirtualizationFrameworkRosetta", R"(json:"useVirtualizationFrameworkRosetta")"},
            {"UseVirtualizationFrameworkVirtioFS", R"(json:"useVirtualizationFrameworkVirtioFS")"},
            {"UseTunnelry", R"(json:"useTunnelry")"},
            {"WslEnableGrpcfuse", R"(json:"wslEnableGrpcfuse")"},
            {"WslEngineEnabled", R"(json:"wslEngineEnabled")"},
            {"WslInstallMode", R"(json:"wslInstallMode")"},
            {"WslPreconditionMessage", R"(json:"wslPreconditionMessage")"},
            {"WslUpdateRequired", R"(json:"wslUpdateRequired")"})
struct DesktopSettings : desktopSettings1, desktopSettings2 {};
// The middle list names the bases, through which Boost.Describe reaches the inherited members; the
// last list is empty because the struct adds none of its own, which is also why it has no tags. A
// third half would have to be added both to the struct's bases and to this list.
BOOST_DESCRIBE_STRUCT(DesktopSettings, (desktopSettings1, desktopSettings2), ())

struct ExtensionsSettings {
  // The key is just "enabled", as it is for Kubernetes; only the enclosing group tells the two
  // apart, extensions.enabled against vm.kubernetes.enabled.
  LockableBool Enabled;
  LockableBool OnlyMarketplaceExtensions;
  LockableBool PrivateMarketplace;
  LockableString PrivateMarketplaceAdminContactURL;
  // A plain bool here, while KubernetesSettings has a lockable member of the same name and key.
  // Code shared between the two groups cannot treat them as one type.
  bool ShowSystemContainers = false;
};
BOOST_DESCRIBE_STRUCT(ExtensionsSettings, (),
                      (Enabled, OnlyMarketplaceExtensions, PrivateMarketplace, PrivateMarketplaceAdminContactURL,
                       ShowSystemContainers))
NORVAK_TAGS(ExtensionsSettings, {"Enabled", R"(json:"enabled")"},
            {"OnlyMarketplaceExtensions", R"(json:"onlyMarketplaceExtensions")"},
            {"PrivateMarketplace", R"(json:"privateMarketplace")"},
            {"PrivateMarketplaceAdminContactURL", R"(json:"privateMarketplaceAdminContactURL")"},
            {"ShowSystemContainers", R"(json:"showSystemContainers")"})

struct InstallSettings {
  bool ConfigureShellCompletion = false;
  // Empty until filled; the record itself makes no difference between "no path chosen" and an
  // empty path.
  std::string NorvakBinInstallPath;
  bool EnableDefaultNorvakSocket = false;
  bool EnableIntegrityCheck = false;
  bool EnablePrivilegedPorts = false;
  std::string InstallType;
  bool UpdateHostsFile = false;
  // The second of the two members with this name; the other belongs to the desktop group.
  std::string WslInstallMode;
};
BOOST_DESCRIBE_STRUCT(InstallSettings, (),
                      (ConfigureShellCompletion, NorvakBinInstallPath, EnableDefaultNorvakSocket, EnableIntegrityCheck,
                       EnablePrivilegedPorts, InstallType, UpdateHostsFile, WslInstallMode))
NORVAK_TAGS(InstallSettings, {"ConfigureShellCompletion", R"(json:"configureShellCompletion")"},
            {"NorvakBinInstallPath", R"(json:"norvakBinInstallPath")"},
            {"EnableDefaultNorvakSocket", R"(json:"enableDefaultNorvakSocket")"},
            {"EnableIntegrityCheck", R"(json:"enableIntegrityCheck")"},
            {"EnablePrivilegedPorts", R"(json:"enablePrivilegedPorts")"}, {"InstallType", R"(json:"installType")"},
            {"UpdateHostsFile", R"(json:"updateHostsFile")"}, {"WslInstallMode", R"(json:"wslInstallMode")"})

struct KubernetesSettings {
  // The members of this group are all lockable, each with its own lock, so a lock on Enabled by
  // itself says nothing about the node count or the version.
  LockableBool DashboardEnabled;
  LockableBool Enabled;
  LockableString Mode;
  LockableInt NodesCount;
  LockableString NodesVersion;
  LockableBool ShowSystemContainers;
};
BOOST_DESCRIBE_STRUCT(KubernetesSettings, (),
                      (DashboardEnabled, Enabled, Mode, NodesCount, NodesVersion, ShowSystemContainers))
NORVAK_TAGS(KubernetesSettings, {"DashboardEnabled", R"(json:"dashboardEnabled")"}, {"Enabled", R"(json:"enabled")"},
            {"Mode", R"(json:"mode")"}, {"NodesCount", R"(json:"nodesCount")"},
            {"NodesVersion", R"(json:"nodesVersion")"}, {"ShowSystemContainers", R"(json:"showSystemContainers")"})

struct NetworkSettings {
  bool HostNetworkingEnabled = false;
  // Two bools give four combinations. Both false, the default, restricts to neither protocol, and
  // the type does not rule out both being true, so code that reads one should consider the other.
  bool IpV4Only = false;
  bool IpV6Only = false;
  bool KernelForUDP = false;
  // An int64_t holds far more than the port range of 0 to 65535, and no check is made here; the
  // range has to be enforced where the value is taken in or used.
  int64_t SocksProxyPort = 0;
  LockableString TunnelryCIDR;
};
BOOST_DESCRIBE_STRUCT(NetworkSettings, (),
                      (HostNetworkingEnabled, IpV4Only, IpV6Only, KernelForUDP, SocksProxyPort, TunnelryCIDR))
NORVAK_TAGS(NetworkSettings, {"HostNetworkingEnabled", R"(json:"hostNetworkingEnabled")"},
            {"IpV4Only", R"(json:"ipV4Only")"}, {"IpV6Only", R"(json:"ipV6Only")"},
            {"KernelForUDP", R"(json:"kernelForUDP")"}, {"SocksProxyPort", R"(json:"socksProxyPort")"},
            {"TunnelryCIDR", R"(json:"tunnelryCIDR")"})

struct ProxySettings {
  // One string, not a vector, so separators between several entries are part of the value and a
  // reader has to split it.
  LockableString Exclude;
  LockableString Http;
  LockableString Https;
  // Shares its name and key with the Kubernetes mode, but lies at vm.proxy.mode rather than
  // vm.kubernetes.mode.
  LockableString Mode;
  bool ProxyEnableKerberosNTLM = false;
  LockableInt WindowsNorvakdPort;
};
BOOST_DESCRIBE_STRUCT(ProxySettings, (), (Exclude, Http, Https, Mode, ProxyEnableKerberosNTLM, WindowsNorvakdPort))
NORVAK_TAGS(ProxySettings, {"Exclude", R"(json:"exclude")"}, {"Http", R"(json:"http")"},
            {"Https", R"(json:"https")"}, {"Mode", R"(json:"mode")"},
            {"ProxyEnableKerberosNTLM", R"(json:"proxyEnableKerberosNTLM")"},
            {"WindowsNorvakdPort", R"(json:"windowsNorvakdPort")"})

// A resource with its bounds; the bounds only inform the interface.
struct CpuSettings {
  // Nothing clamps Value to the bounds: a record with Min 1, Max 8 and Value 12 is stored as it
  // stands. In a default-built record all three are 0, so a Max of 0 can simply mean that the
  // bounds were not filled in.
  int64_t Max = 0;
  int64_t Min = 0;
  int64_t Value = 0;
};
BOOST_DESCRIBE_STRUCT(CpuSettings, (), (Max, Min, Value))
NORVAK_TAGS(CpuSettings, {"Max", R"(json:"max")"}, {"Min", R"(json:"min")"}, {"Value", R"(json:"value")"})

struct DiskSizeSettings {
  // Without bounds, unlike the other resources, but still a struct of its own, so that the JSON
  // has the same shape: diskSizeMiB holds an object with a value key, not a bare number.
  int64_t Value = 0;
};
BOOST_DESCRIBE_STRUCT(DiskSizeSettings, (), (Value))
NORVAK_TAGS(DiskSizeSettings, {"Value", R"(json:"value")"})

struct MemorySettings {
  // The unit is not in this struct but in the member that uses it, MemoryMiB: a Value of 8192
  // there is 8 GiB.
  int64_t Max = 0;
  int64_t Min = 0;
  int64_t Value = 0;
};
BOOST_DESCRIBE_STRUCT(MemorySettings, (), (Max, Min, Value))
NORVAK_TAGS(MemorySettings, {"Max", R"(json:"max")"}, {"Min", R"(json:"min")"}, {"Value", R"(json:"value")"})

struct SwapSettings {
  // Has the same fields as the CPU and memory structs but is a type of its own, so the compiler
  // rejects assigning a memory record to the swap by mistake.
  int64_t Max = 0;
  int64_t Min = 0;
  int64_t Value = 0;
};
BOOST_DESCRIBE_STRUCT(SwapSettings, (), (Max, Min, Value))
NORVAK_TAGS(SwapSettings, {"Max", R"(json:"max")"}, {"Min", R"(json:"min")"}, {"Value", R"(json:"value")"})

struct ResourcesSettings {
  CpuSettings Cpus;
  // Kept apart from WslDataFolder below; both are plain strings without a lock, and setting one
  // does not change the other.
  std::string DataFolder;
  DiskSizeSettings DiskSizeMiB;
  MemorySettings MemoryMiB;
  SwapSettings SwapMiB;
  std::string WslDataFolder;
};
BOOST_DESCRIBE_STRUCT(ResourcesSettings, (), (Cpus, DataFolder, DiskSizeMiB, MemoryMiB, SwapMiB, WslDataFolder))
NORVAK_TAGS(ResourcesSettings, {"Cpus", R"(json:"cpus")"}, {"DataFolder", R"(json:"dataFolder")"},
            {"DiskSizeMiB", R"(json:"diskSizeMiB")"}, {"MemoryMiB", R"(json:"memoryMiB")"},
            {"SwapMiB", R"(json:"swapMiB")"}, {"WslDataFolder", R"(json:"wslDataFolder")"})

struct VmSettings {
  // These are bare strings, whereas FileSharing below holds records with a cached flag. The two
  // lists are not checked against each other here, so a shared path may be absent from the allowed
  // ones.
  std::vector<std::string> AllowedFileshares;
  // Held as a single text under one lock, not as a nested record, so its inner parts cannot be
  // described, tagged or locked one by one.
  LockableString Daemon;
  // A vector keeps the order of the entries and does not remove duplicates: the same path may
  // stand in it twice, even with different cached flags.
  std::vector<Fileshare> FileSharing;
  KubernetesSettings Kubernetes;
  NetworkSettings Network;
  ProxySettings Proxy;
  ResourcesSettings Resources;
};
// The nesting decides where a value is found in the JSON: the memory size is at
// vm.resources.memoryMiB.value. Moving a member to another group therefore changes its path for
// readers of the JSON.
BOOST_DESCRIBE_STRUCT(VmSettings, (), (AllowedFileshares, Daemon, FileSharing, Kubernetes, Network, Proxy, Resources))
NORVAK_TAGS(VmSettings, {"AllowedFileshares", R"(json:"allowedFileshares")"}, {"Daemon", R"(json:"daemon")"},
            {"FileSharing", R"(json:"fileSharing")"}, {"Kubernetes", R"(json:"kubernetes")"},
            {"Network", R"(json:"network")"}, {"Proxy", R"(json:"proxy")"}, {"Resources", R"(json:"resources")"})

struct TunnelrySettings {
  // Like the proxy's Exclude, one string even though the name is plural.
  std::string AllowedBindAddresses;
  int64_t MaxConnections = 0;
  // No unit appears in the name or the key, unlike the auto-pause settings, which say seconds.
  int64_t MaxPortIdleTime = 0;
  int64_t Mtu = 0;
  bool TransparentProxy = false;
};
BOOST_DESCRIBE_STRUCT(TunnelrySettings, (),
                      (AllowedBindAddresses, MaxConnections, MaxPortIdleTime, Mtu, TransparentProxy))
NORVAK_TAGS(TunnelrySettings, {"AllowedBindAddresses", R"(json:"allowedBindAddresses")"},
            {"MaxConnections", R"(json:"maxConnections")"}, {"MaxPortIdleTime", R"(json:"maxPortIdleTime")"},
            {"Mtu", R"(json:"mtu")"}, {"TransparentProxy", R"(json:"transparentProxy")"})

struct WslIntegrationSettings {
  // The list and the flag below are separate: an empty list with the flag set to true is a
  // possible state, so an empty list alone does not mean that integration is off.
  std::vector<std::string> Distros;
  bool EnableIntegrationWithDefaultWslDistro = false;
};
BOOST_DESCRIBE_STRUCT(WslIntegrationSettings, (), (Distros, EnableIntegrationWithDefaultWslDistro))
NORVAK_TAGS(WslIntegrationSettings, {"Distros", R"(json:"distros")"},
            {"EnableIntegrationWithDefaultWslDistro", R"(json:"enableIntegrationWithDefaultWslDistro")"})

struct GroupedSettings {
  // The groups are held by value, so each type has to be complete before this struct; a new
  // group's definition belongs above it. Copying the record copies the whole tree.
  CliSettings Cli;
  DesktopSettings Desktop;
  ExtensionsSettings Extensions;
  InstallSettings Install;
  VmSettings Vm;
  TunnelrySettings Tunnelry;
  WslIntegrationSettings WslIntegration;
};
BOOST_DESCRIBE_STRUCT(GroupedSettings, (), (Cli, Desktop, Extensions, Install, Vm, Tunnelry, WslIntegration))
NORVAK_TAGS(GroupedSettings, {"Cli", R"(json:"cli")"}, {"Desktop", R"(json:"desktop")"},
            {"Extensions", R"(json:"extensions")"}, {"Install", R"(json:"install")"}, {"Vm", R"(json:"vm")"},
            {"Tunnelry", R"(json:"tunnelry")"}, {"WslIntegration", R"(json:"wslIntegration")"})

}  // namespace norvak::backend::app

// Only the outermost record has a codec declared here, with its one instantiation in codecs.cpp.
// The groups are encoded as parts of it; using one of them alone as a JSON document would call for
// a pair of lines of its own if it is to be compiled once in the same way.
NORVAK_JSON_EXTERN(norvak::backend::app::GroupedSettings);
