/*
 * Holds the fixed table of settings and answers lookups on it. SchemaEntries exposes the full
 * rows, and Schema exposes a key-and-type array derived from them in the same order, so one index
 * fits both. KeyIndex turns a name in any letter case into that index, and FindKey builds on it to
 * return the key in the table's own spelling. RangeOf and IsPrivateKey depend on exact letter
 * case, so a name from outside has to go through FindKey before it reaches them. The tables are
 * constant; the only changing state is a per-thread scratch string in KeyIndex.
 */
#include "common/cmd/corehost/internal/settingsloader/settings/schema.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/no_destructor.h"
#include "base/strings.h"

namespace norvak::corehost::settings {
namespace {

// Declaration order is the order of every walk over the content.
constexpr SchemaEntry kSchema[] = {
    {"SettingsVersion", ValueType::Int, R"(42)", "Settings version."},
    {"AutoStart", ValueType::Bool, R"(false)", "Auto start on login."},
    {"ActiveOrganizationName", ValueType::String, R"("")", "Active organization name."},
    {"UseCredentialHelper", ValueType::Bool, R"(true)", "Use credential helper for Norvak login."},
    {"CredentialHelper", ValueType::String, R"("norvak-credential-wincred.exe")", "Credential helper to use for Norvak login."},
    {"UpdateAvailableTime", ValueType::Int64, R"(0)", "Update available time."},
    {"UpdateInstallTime", ValueType::Int64, R"(0)", "Update install time."},
    {"DisableUpdate", ValueType::Bool, R"(false)", "Disable update."},
    {"OpenUIOnStartupDisabled", ValueType::Bool, R"(false)", "Open UI on startup disabled."},
    {"AnalyticsEnabled", ValueType::Bool, R"(true)", "Enable analytics."},
    {"DisplayedOnboarding", ValueType::Bool, R"(false)", "Displayed onboarding."},
    {"DisableHardwareAcceleration", ValueType::Bool, R"(false)", "Disable hardware acceleration."},
    {"DisplayRestartDialog", ValueType::Bool, R"(true)", "Display restart dialog."},
    {"DisplayedElectronPopup", ValueType::StringList, R"([])", "Displayed Electron popups."},
    {"LatestBannerKey", ValueType::String, R"("")", "Latest banner key."},
    {"AcceptCanaryUpdates", ValueType::Bool, R"(false)", "Accept canary updates."},
    {"UseNightlyBuildUpdates", ValueType::Bool, R"(false)", "Use nightly build updates."},
    {"AutoDownloadUpdates", ValueType::Bool, R"(false)", "Auto download updates."},
    {"LastLoginDate", ValueType::Int64, R"(0)", "Last login date."},
    {"ThemeSource", ValueType::String, R"("system")", "GUI theme source."},
    {"ContainerTerminal", ValueType::String, R"("integrated")", "Container terminal."},
    {"AllowExperimentalFeatures", ValueType::Bool, R"(true)", "Allow experimental features."},
    {"AllowBetaFeatures", ValueType::Bool, R"(true)", "Allow beta features."},
    {"EnableSegmentDebug", ValueType::Bool, R"(false)", "Enable segment debug."},
    {"UseResourceSaver", ValueType::Bool, R"(true)", "Use resource saver."},
    {"AutoPauseTimeoutSeconds", ValueType::Int, R"(300)", "Auto pause timeout in seconds."},
    {"AutoPauseTimedActivitySeconds", ValueType::Int, R"(30)", "Auto pause timed activity in seconds."},
    {"NorvakDebugDefaultEnabled", ValueType::Bool, R"(false)", "Enable Norvak debug by default."},
    {"DesktopTerminalEnabled", ValueType::Bool, R"(false)", "Enable desktop terminal."},
    {"TerminalFontFamily", ValueType::String, R"("")", "Set terminal font family."},
    {"TerminalFontSize", ValueType::Int, R"(0)", "Set terminal font size."},
    {"DogfoodFeatureFlagsEnabled", ValueType::Bool, R"(false)", "Dogfood feature flags enabled."},
    {"DataFolder", ValueType::String, nullptr, "Data folder for storing VM disk images and other data."},
    {"MemoryMiB", ValueType::Int, nullptr, "Memory allocated to the VM in MiB."},
    {"SwapMiB", ValueType::Int, R"(1024)", "Swap memory allocated to the VM in MiB."},
    {"Cpus", ValueType::Int, nullptr, "Number of CPUs allocated to the VM."},
    {"DiskSizeMiB", ValueType::Int, R"(1048576)", "Disk size allocated to the VM in MiB."},
    {"DiskTRIM", ValueType::Bool, R"(true)", "Enable TRIM on the VM disk."},
    {"TunnelryCIDR", ValueType::String, R"("192.168.65.0/24")", "CIDR for the Tunnelry network."},
    {"SocksProxyPort", ValueType::Int, R"(0)", "Socks proxy port."},
    {"KernelForUDP", ValueType::Bool, R"(false)", "Kernel for UDP."},
    {"ProxyHTTPMode", ValueType::String, R"("system")", "Proxy HTTP mode."},
    {"OverrideProxyHTTP", ValueType::String, R"("")", "Override proxy HTTP."},
    {"OverrideProxyHTTPS", ValueType::String, R"("")", "Override proxy HTTPS."},
    {"OverrideProxyTCP", ValueType::String, R"("")", "Override proxy TCP."},
    {"OverrideProxyExclude", ValueType::String, R"("")", "Override proxy exclude."},
    {"OverrideProxyPAC", ValueType::String, R"("")", "Override proxy PAC."},
    {"ProxyEnableKerberosNTLM", ValueType::Bool, R"(false)", "Enable Kerberos and NTLM authentication for the proxy."},
    {"ContainersProxyHTTPMode", ValueType::String, R"("")", "Containers proxy HTTP mode."},
    {"ContainersOverrideProxyHTTP", ValueType::String, R"("")", "Containers override proxy HTTP."},
    {"ContainersOverrideProxyHTTPS", ValueType::String, R"("")", "Containers override proxy HTTPS."},
    {"ContainersOverrideProxyTCP", ValueType::String, R"("")", "Containers override proxy TCP."},
    {"ContainersOverrideProxyExclude", ValueType::String, R"("")", "Containers override proxy exclude."},
    {"ContainersOverrideProxyPAC", ValueType::String, R"("")", "Containers override proxy PAC."},
    {"ContainersOverrideProxyTransparentPorts", ValueType::String, R"("80,443")", "Ports to transparently proxy in containers."},
    {"OverrideWindowsNorvakdPort", ValueType::Int, R"(-1)", "Override the port used by the Windows Norvak daemon."},
    {"ProxyLocalhostPort", ValueType::Int, R"(0)", "Proxy localhost port."},
    {"FilesharingDirectories", ValueType::StringList, R"([])", "Directories to share with the VM."},
    {"SynchronizedDirectories", ValueType::StringList, R"([])", "Directories to synchronize with the VM."},
    {"HostNetworkingEnabled", ValueType::Bool, R"(false)", "Enable host networking."},
    {"IPv6Only", ValueType::Bool, R"(false)", "IPv6 only."},
    {"IPv4Only", ValueType::Bool, R"(false)", "IPv4 only."},
    {"ComposeAutoFileShares", ValueType::Bool, nullptr, nullptr},
    {"KubernetesEnabled", ValueType::Bool, R"(false)", "Kubernetes enabled."},
    {"KubernetesMode", ValueType::String, R"("kubeadm")", "Kubernetes mode."},
    {"ShowKubernetesSystemContainers", ValueType::Bool, R"(false)", "Show Kubernetes system containers."},
    {"KubernetesImagesRepository", ValueType::String, R"("")", "Kubernetes images repository."},
    {"KubernetesNodesCount", ValueType::Int, R"(0)", "Kubernetes nodes count."},
    {"KubernetesNodesVersion", ValueType::String, R"("1.31.1")", "Kubernetes nodes version."},
    {"KubernetesDashboardEnabled", ValueType::Bool, R"(false)", "Enable Kubernetes Dashboard."},
    {"UseLibkrun", ValueType::Bool, nullptr, nullptr},
    {"UseVirtualizationFramework", ValueType::Bool, nullptr, nullptr},
    {"UseVirtualizationFrameworkVirtioFS", ValueType::Bool, R"(false)", "Use virtio-fs for shared folders."},
    {"UseVirtualizationFrameworkRosetta", ValueType::Bool, nullptr, nullptr},
    {"UseGrpcfuse", ValueType::Bool, R"(true)", "Use gRPC FUSE for shared folders."},
    {"NetworkType", ValueType::String, R"("usernet")", "Network type to use for the VM."},
    {"UseTunnelry", ValueType::Bool, R"(true)", "Use Tunnelry for networking."},
    {"TunnelryMaxPortIdleTime", ValueType::Int, R"(300)", "Max idle time for Tunnelry ports."},
    {"TunnelryTransparentProxy", ValueType::Bool, R"(true)", "Enable transparent proxy for Tunnelry."},
    {"UseWindowsContainers", ValueType::Bool, R"(false)", "Use Windows containers."},
    {"WslEngineEnabled", ValueType::Bool, R"(true)", "Enable WSL engine."},
    {"WslEnableGrpcfuse", ValueType::Bool, R"(false)", "WSL enable grpcfuse."},
    {"RunWinServiceInWslMode", ValueType::Bool, R"(false)", "Run Windows services in WSL mode."},
    {"CustomWslDistroDir", ValueType::String, nullptr, "Custom WSL distro dir."},
    {"DeprecatedCgroupv1", ValueType::Bool, R"(false)", "Deprecated cgroupv1."},
    {"UseContainerdSnapshotter", ValueType::Bool, R"(false)", "Use containerd snapshotter."},
    {"LastContainerdSnapshotterEnable", ValueType::Int64, nullptr, nullptr},
    {"DefaultSnapshotter", ValueType::String, R"("overlayfs")", "Default snapshotter."},
    {"EnableWasmShims", ValueType::Bool, R"(false)", "Enable wasm shims."},
    {"LifecycleTimeoutSeconds", ValueType::Int, R"(600)", "Timeout for engine startup."},
    {"ExposeNorvakAPIOnTCP2375", ValueType::Bool, R"(false)", "Expose Norvak API on TCP2375."},
    {"ContainerIsolation", ValueType::Bool, R"(false)", "Container isolation."},
    {"SealcellNorvakSocketImgList", ValueType::StringList, R"([])", "SEALCELL Norvak socket image list."},
    {"SealcellNorvakSocketAllowDerivedImages", ValueType::Bool, R"(true)", "SEALCELL Norvak socket allow derived images."},
    {"SealcellNorvakSocketCmdListType", ValueType::String, R"("deny")", "SEALCELL Norvak socket command list type."},
    {"SealcellNorvakSocketCmdList", ValueType::StringList, R"([])", "SEALCELL Norvak socket command list."},
    {"ShowInstallScreen", ValueType::Bool, R"(true)", "Show install screen."},
    {"WslInstallMode", ValueType::String, R"("installLatestWsl")", "WSL install mode."},
    {"WslUpdateRequired", ValueType::Bool, R"(false)", "WSL update required."},
    {"BlockNorvakLoad", ValueType::Bool, R"(false)", "Block Norvak load."},
    {"DevEnvironmentsEnabled", ValueType::Bool, R"(false)", "Enable development environments."},
    {"TranslumeEnabled", ValueType::Bool, nullptr, nullptr},
    {"DisableModulesUpdate", ValueType::Bool, nullptr, nullptr},
    {"ModulesUpdateDisabled", ValueType::Bool, nullptr, nullptr},
    {"installType", ValueType::String, nullptr, "Install type."},
    {"ExtensionsEnabled", ValueType::Bool, R"(true)", "Enable Norvak Desktop extensions."},
    {"OnlyMarketplaceExtensions", ValueType::Bool, R"(true)", "Only show extensions from the Norvak Desktop marketplace."},
    {"ShowExtensionsSystemContainers", ValueType::Bool, R"(false)", "Show extensions system containers."},
    {"ExtensionsPrivateMarketplace", ValueType::Bool, R"(false)", "Extensions private marketplace."},
    {"ExtensionsPrivateMarketplaceAdminContactURL", ValueType::String, R"("")", "Extensions private marketplace admin contact URL."},
    {"SbomIndexing", ValueType::Bool, R"(true)", "Enable SBOM indexing."},
    {"UseBackgroundIndexing", ValueType::Bool, R"(false)", "Use background indexing."},
    {"LookwardOsNotificationsEnabled", ValueType::Bool, R"(false)", "Lookward OS notifications enabled."},
    {"LookwardNotificationPopupsEnabled", ValueType::Bool, R"(true)", "Enable Lookward notification popups."},
    {"NorvakBinInstallPath", ValueType::String, R"("system")", "Norvak binary install path."},
    {"EnableDefaultNorvakSocket", ValueType::Bool, R"(true)", "Enable default Norvak socket."},
    {"EnableIntegrityCheck", ValueType::Bool, R"(true)", "Enable integrity check."},
    {"UpdateHostsFile", ValueType::Bool, R"(false)", "Update hosts file."},
    {"RequireCorvane", ValueType::Bool, R"(true)", "Require corvane."},
    {"NorvakAppLaunchPath", ValueType::String, nullptr, nullptr},
    {"BackupData", ValueType::Bool, R"(false)", "Backup data."},
    {"DiskFlush", ValueType::String, R"("os")", "Disk flush."},
    {"DiskStats", ValueType::String, R"("")", "Disk stats."},
    {"TunnelryMTU", ValueType::Int, R"(1500)", "Tunnelry MTU."},
    {"TunnelryAllowedBindAddresses", ValueType::String, R"("0.0.0.0")", "Tunnelry allowed bind addresses."},
    {"TunnelryMaxConnections", ValueType::Int, R"(2000)", "Tunnelry max connections."},
    {"IntegratedWslDistros", ValueType::StringList, R"([])", "Integrated WSL distros."},
    {"EnableIntegrationWithDefaultWslDistro", ValueType::Bool, R"(true)", "Enable integration with the default WSL distro."},
    {"SkipUpdateToWSLPrompt", ValueType::Bool, R"(false)", "Skip update to WSL prompt."},
    {"SkipWSLMountPerfWarning", ValueType::Bool, R"(false)", "Skip WSL mount perf warning."},
    {"WslDiskCompactionThresholdGb", ValueType::Int, R"(16)", "WSL disk compaction threshold."},
    {"DisplaySwitchWinLinContainers", ValueType::Bool, R"(false)", "Display switch Win Lin containers."},
    {"Displayed18362Deprecation", ValueType::Bool, R"(false)", "Displayed 18362 deprecation."},
    {"ShowGeneralNotifications", ValueType::Bool, R"(true)", "Show general notifications."},
    {"ShowSurveyNotifications", ValueType::Bool, R"(true)", "Show survey notifications."},
    {"ShowAnnouncementNotifications", ValueType::Bool, R"(true)", "Show announcement notifications."},
    {"ShowPromotionalNotifications", ValueType::Bool, R"(true)", "Show promotional notifications."},
    {"linuxNorvakdConfiguration", ValueType::Map, R"({"builder":{"gc":{"defaultKeepStorage":"20GB","enabled":true}},"experimental":false})", "Linux daemon config."},
    {"windowsNorvakdConfiguration", ValueType::Map, R"({"experimental":false})", "Windows daemon config."},
    {"EnableComposeV1Alias", ValueType::Bool, R"(true)", "Enable Compose V1 alias."},
    {"EnableCLIHints", ValueType::Bool, R"(true)", "Enable CLI hints."},
    {"WslPreconditionMessage", ValueType::String, nullptr, "WSL precondition message."},
    {"alwaysRunService", ValueType::Bool, R"(false)", "Always run service."},
    {"windowsContainersDefaultDataRoot", ValueType::String, nullptr, nullptr},
    {"hypervDefaultDataRoot", ValueType::String, nullptr, nullptr},
    {"wslDefaultDataRoot", ValueType::String, nullptr, nullptr},
    {"noWindowsContainers", ValueType::Bool, nullptr, "Do not enable Windows containers."},
    {"allowedOrganisations", ValueType::StringList, nullptr, nullptr},
    {"mustLogIn", ValueType::Bool, nullptr, nullptr},
    {"logged", ValueType::Bool, nullptr, nullptr},
    {"accessToken", ValueType::String, R"("")", "Access token."},
    {"isSealcellSupportedOnHost", ValueType::Bool, nullptr, "Is SEALCELL supported on the host."},
    {"hasAdminOptions", ValueType::Bool, nullptr, "Has admin options."},
    {"adminOptionKeys", ValueType::StringList, R"([])", "Admin option keys."},
    {"organisations", ValueType::StringList, R"([])", "Organisations."},
    {"addHostNorvakInternalRegistry", ValueType::Bool, R"(false)", "Add host Norvak internal registry."},
    {"kubernetesRunning", ValueType::Bool, R"(false)", "Kubernetes running."},
    {"stage", ValueType::Bool, R"(false)", "Use the staging services."},
    {"NorvakDesktopServerURL", ValueType::String, R"("")", "Norvak Desktop Server URL. Used in offline mode only."},
    {"userEmail", ValueType::String, R"("")", "Signed in user email."},
    {"EnableNorvakAI", ValueType::Bool, R"(false)", "Enable Norvak AI."},
    {"EnableInference", ValueType::Bool, R"(true)", "Enable inference engine."},
    {"EnableInferenceTCP", ValueType::Bool, R"(false)", "Enable inference engine TCP support."},
    {"EnableInferenceTCPPort", ValueType::Int, R"(12434)", "Enable inference engine TCP support port."},
};

// The VM's sizes: a negative or zero count is never a working VM, and the floors are those the
// settings form offers. No ceilings: the host's limits vary and a settings file may move hosts.
constexpr std::pair<std::string_view, ValueRange> kRanges[] = {
    {"Cpus", {1, INT64_MAX}},
    {"MemoryMiB", {1024, INT64_MAX}},
    {"SwapMiB", {0, INT64_MAX}},
};

// The array takes its size from kSchema, so a row added there shows up here without another edit.
// Row i of one is row i of the other, and KeyIndex relies on that when it hands out a single
// position for both.
const std::array<KeyInfo, std::size(kSchema)> kKeys = [] {
  std::array<KeyInfo, std::size(kSchema)> keys{};
  // Copies just the key and type of each row. For example, i = 0 gives SettingsVersion with Int
  // and i = 1 gives AutoStart with Bool. Defaults and descriptions stay behind in kSchema.
  for (size_t i = 0; i < std::size(kSchema); ++i) keys[i] = {kSchema[i].Key, kSchema[i].Type};
  return keys;
}();

}  // namespace

// Returns a view of the static table, so nothing is copied and the span stays valid while the
// program runs. Test Default for null before reading it as JSON text: SwapMiB carries 1024, while
// MemoryMiB carries null. A string default includes its own quotes, as in "system" for
// ThemeSource.
std::span<const SchemaEntry> SchemaEntries() { return kSchema; }

// Has the same length and order as SchemaEntries, so a position taken from one can index the
// other. It also lists keys that have no default, such as ComposeAutoFileShares.
std::span<const KeyInfo> Schema() { return kKeys; }

// Compares names exactly, so "Cpus" finds its range but "cpus" finds none. A caller holding a name
// typed by a user should take the spelling from FindKey first, otherwise the limits are silently
// missed.
std::optional<ValueRange> RangeOf(std::string_view key) {
  for (const auto& [name, range] : kRanges) {
    // The range is returned by value and both ends count as allowed. For MemoryMiB the lower end
    // is 1024, so 1024 itself is in range and 1023 is not.
    if (name == key) return range;
  }
  // An empty result means that no limit is recorded for this name. It says nothing about whether
  // the name exists in the schema: "SocksProxyPort" and a misspelt key both end here.
  return std::nullopt;
}

// Works in two ways. An ASCII name is lowered and looked up in a hash map, while a name with other
// bytes is compared with each key in turn. Both ways give the lowest matching position, or nothing
// if no key matches.
std::optional<size_t> KeyIndex(std::string_view key) {
  // Every key of the schema is ASCII, and so is nearly every key asked for: those are found
  // by their lower-case form. Other texts may still fold onto a key (the Kelvin sign onto
  // "k") and take the full comparison.
  static const base::NoDestructor<std::unordered_map<std::string, size_t>> byLower([] {
    // Filled once, on the first call; the language makes that safe when several threads arrive
    // together. After that the map is only read, so lookups need no lock. Being wrapped in
    // NoDestructor, it is not torn down at exit.
    std::unordered_map<std::string, size_t> index;
    // The map holds lower-case keys with their positions, such as "autostart" with 1. Since
    // emplace leaves an existing entry alone, two keys differing only by case would resolve to the
    // earlier row, the same answer the scan at the end gives. The later row could then not be
    // reached by name, so keys must differ by more than case.
    for (size_t i = 0; i < kKeys.size(); ++i) index.emplace(base::ToLower(kKeys[i].Key), i);  // the first wins
    return index;
  }());
  // The cast matters where char is signed: a byte such as 0xC5 would be negative there and wrongly
  // pass as less than 0x80. An empty name counts as ASCII, since there is no byte to fail the
  // test, and then misses in the map.
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // The buffer is kept between calls so that repeated lookups can reuse its memory rather than
    // allocate each time. Every thread has its own, so concurrent calls do not overwrite each
    // other's text.
    thread_local std::string lower;
    lower.assign(key);
    // Only A to Z are shifted, without consulting the locale; digits and other characters stay as
    // they are. "IPv6Only" becomes "ipv6only". The result has to match what base::ToLower produced
    // for the stored keys, or a valid name would be missed.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto it = byLower->find(lower);
    // A miss is final here. Both the name and the keys are ASCII, so letter case is the only way
    // they could differ and still match, and lowering has already removed it. The slower scan
    // could not find more.
    if (it == byLower->end()) return std::nullopt;
    return it->second;
  }
  // Reached only when the name contains a byte of 0x80 or above. For example, a long s followed by
  // "ettingsVersion" matches SettingsVersion at position 0. The scan costs one comparison per key,
  // which is acceptable because such names are rare.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    // EqualFold must compare the whole texts by Unicode case folding. A comparison of bytes could
    // not match here, since the name has non-ASCII bytes and the keys have none.
    if (base::EqualFold(kKeys[i].Key, key)) return i;
  }
  // A non-ASCII name that folds onto no key ends here, with the same empty result as an ASCII
  // miss.
  return std::nullopt;
}

// Returns a copy of the key's record, whose Key is spelled as in the table whatever case was asked
// for: "enableclihints" comes back as "EnableCLIHints". Use that spelling for the calls that
// compare exactly.
std::optional<KeyInfo> FindKey(std::string_view key) {
  // The position is tested as an optional, not as a number, so position 0 (SettingsVersion) counts
  // as found.
  if (std::optional<size_t> i = KeyIndex(key)) return kKeys[*i];
  return std::nullopt;
}

// The first letter alone decides: "accessToken" is private and "AutoStart" is not. The name must
// therefore be in the table's spelling, because "autostart" would count as private. The empty
// check comes first so that key[0] is not read from an empty view; an empty name is not private.
bool IsPrivateKey(std::string_view key) { return !key.empty() && key[0] >= 'a' && key[0] <= 'z'; }

// Gives the type's name in Go notation, as in "[]string" for a list. The views point at string
// literals, so a caller may keep them for as long as it likes.
std::string_view TypeName(ValueType t) {
  // There is no default label, which lets compilers that check switches over enums warn when a new
  // ValueType lacks a case here.
  switch (t) {
    case ValueType::Bool:
      return "bool";
    case ValueType::Int:
      return "int";
    // Int and Int64 are kept apart in the text, so a message can tell a setting such as Cpus from
    // one such as LastLoginDate.
    case ValueType::Int64:
      return "int64";
    case ValueType::String:
      return "string";
    case ValueType::StringList:
      return "[]string";
    case ValueType::Map:
      // A map setting has text keys and values of any kind, which this spelling expresses;
      // linuxNorvakdConfiguration, for one, mixes a nested object with a bool.
      return "map[string]interface {}";
  }
  // Covers a value that matches none of the cases, for example one cast from an arbitrary integer.
  // Without this line the function would run off its end, which is undefined behaviour.
  return "unknown";
}

}  // namespace norvak::corehost::settings
