/*
 * Copies the flat settings record into the nested form the interface shows, and writes a changed
 * form back. Both directions walk the one table in forEachMirroredField, so a pair added there is
 * read and written alike. What is more than a plain copy is done by hand: limits taken from the
 * host, shared folders, proxy addresses, and the engine configuration, which is a map in the
 * record and JSON text in the form. Members that the conversion fills outside the table and the
 * write-back doesn't name are for display, and changing them in the form has no effect on the
 * record.
 */
#include "common/cmd/corehost/internal/app/grouped.h"

#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/app/pathutil.h"
#include "common/cmd/corehost/internal/app/log.h"

namespace norvak::corehost::app {
namespace {

// The test compares this text word for word, so both must change together.
constexpr std::string_view kWindowsHomeMessage = "Windows Home can only run the WSL 2 backend";

// Every member that mirrors one record field both ways: f(record field, form member). The
// conversion copies each field into its member; the write-back overrides each field with it.
template <typename S, typename G, typename F>
void forEachMirroredField(S& s, G& g, F&& f) {
  // S and G are deduced with their constness: the conversion passes a const record and a writable
  // form, the write-back the reverse. Since override deduces a single T from both arguments, the
  // field and the member of a pair must have exactly the same type or the write-back doesn't
  // compile.
  f(s.EnableComposeV1Alias, g.Cli.EnableComposeV1Alias);
  f(s.EnableCliHints, g.Cli.EnableHints);
  f(s.UseGrpcfuse, g.Cli.UseGrpcfuse);
  f(s.AllowBetaFeatures, g.Desktop.AllowBetaFeatures);
  f(s.AllowExperimentalFeatures, g.Desktop.AllowExperimentalFeatures);
  f(s.AnalyticsEnabled, g.Desktop.AnalyticsEnabled);
  f(s.AutoDownloadUpdates, g.Desktop.AutoDownloadUpdates);
  f(s.AutoPauseTimedActivitySeconds, g.Desktop.AutoPauseTimedActivitySeconds);
  f(s.AutoPauseTimeoutSeconds, g.Desktop.AutoPauseTimeoutSeconds);
  f(s.AutoStart, g.Desktop.AutoStart);
  f(s.BlockNorvakLoad, g.Desktop.BlockNorvakLoad);
  f(s.ComposeAutoFileShares, g.Desktop.ComposeAutoFileShares);
  f(s.TranslumeEnabled, g.Desktop.TranslumeEnabled);
  f(s.ContainerTerminal, g.Desktop.ContainerTerminal);
  f(s.DesktopTerminalEnabled, g.Desktop.DesktopTerminalEnabled);
  f(s.DevEnvironmentsEnabled, g.Desktop.DevEnvironmentsEnabled);
  f(s.DisableHardwareAcceleration, g.Desktop.DisableHardwareAcceleration);
  f(s.DisableModulesUpdate, g.Desktop.DisableModulesUpdate);
  f(s.DisableUpdate, g.Desktop.DisableUpdate);
  f(s.DisplaySwitchWinLinContainers, g.Desktop.DisplaySwitchWinLinContainers);
  f(s.DisplayedOnboarding, g.Desktop.DisplayedOnboarding);
  f(s.NorvakDebugDefaultEnabled, g.Desktop.NorvakDebugDefaultEnabled);
  f(s.NorvakDesktopServerURL, g.Desktop.NorvakDesktopServerURL);
  f(s.SealcellNorvakSocketAllowDerivedImages, g.Desktop.SealcellNorvakSocketAllowDerivedImages);
  f(s.SealcellNorvakSocketCmdList, g.Desktop.SealcellNorvakSocketCmdList);
  f(s.SealcellNorvakSocketCmdListType, g.Desktop.SealcellNorvakSocketCmdListType);
  f(s.SealcellNorvakSocketImgList, g.Desktop.SealcellNorvakSocketImgList);
  f(s.EnableNorvakAI, g.Desktop.EnableNorvakAI);
  f(s.EnableInference, g.Desktop.EnableInference);
  f(s.EnableInferenceTCP, g.Desktop.EnableInferenceTCP);
  f(s.EnableInferenceTCPPort, g.Desktop.EnableInferenceTCPPort);
  f(s.EnableSegmentDebug, g.Desktop.EnableSegmentDebug);
  f(s.EnableWasmShims, g.Desktop.EnableWasmShims);
  f(s.ContainerIsolation, g.Desktop.ContainerIsolation);
  // Some pairs join different names, as here and for RequireCorvane with EnablePrivilegedPorts.
  // The table is what links them, and swapping two members of the same type would still compile.
  f(s.ExposeNorvakAPIOnTCP2375, g.Desktop.ExportInsecureDaemon);
  f(s.OpenUIOnStartupDisabled, g.Desktop.OpenUIOnStartupDisabled);
  f(s.RunWinServiceInWslMode, g.Desktop.RunWinServiceInWslMode);
  f(s.SbomIndexing, g.Desktop.SbomIndexing);
  f(s.LookwardNotificationPopupsEnabled, g.Desktop.LookwardNotificationPopupsEnabled);
  f(s.LookwardOsNotificationsEnabled, g.Desktop.LookwardOsNotificationsEnabled);
  f(s.ShowAnnouncementNotifications, g.Desktop.ShowAnnouncementNotifications);
  f(s.ShowGeneralNotifications, g.Desktop.ShowGeneralNotifications);
  f(s.ShowInstallScreen, g.Desktop.ShowInstallScreen);
  f(s.ShowPromotionalNotifications, g.Desktop.ShowPromotionalNotifications);
  f(s.ShowSurveyNotifications, g.Desktop.ShowSurveyNotifications);
  f(s.Stage, g.Desktop.Stage);
  f(s.TerminalFontFamily, g.Desktop.TerminalFontFamily);
  f(s.TerminalFontSize, g.Desktop.TerminalFontSize);
  f(s.ThemeSource, g.Desktop.ThemeSource);
  f(s.UpdateAvailableTime, g.Desktop.UpdateAvailableTime);
  f(s.UpdateInstallTime, g.Desktop.UpdateInstallTime);
  f(s.UseBackgroundIndexing, g.Desktop.UseBackgroundIndexing);
  f(s.UseContainerdSnapshotter, g.Desktop.UseContainerdSnapshotter);
  f(s.UseLibkrun, g.Desktop.UseLibkrun);
  f(s.UseNightlyBuildUpdates, g.Desktop.UseNightlyBuildUpdates);
  f(s.UseResourceSaver, g.Desktop.UseResourceSaver);
  f(s.UseVirtualizationFramework, g.Desktop.UseVirtualizationFramework);
  f(s.UseVirtualizationFrameworkRosetta, g.Desktop.UseVirtualizationFrameworkRosetta);
  f(s.UseVirtualizationFrameworkVirtioFS, g.Desktop.UseVirtualizationFrameworkVirtioFS);
  f(s.UseTunnelry, g.Desktop.UseTunnelry);
  f(s.WslEnableGrpcfuse, g.Desktop.WslEnableGrpcfuse);
  f(s.WslEngineEnabled, g.Desktop.WslEngineEnabled);
  f(s.WslInstallMode, g.Desktop.WslInstallMode);
  f(s.WslUpdateRequired, g.Desktop.WslUpdateRequired);
  f(s.ExtensionsEnabled, g.Extensions.Enabled);
  f(s.OnlyMarketplaceExtensions, g.Extensions.OnlyMarketplaceExtensions);
  f(s.ExtensionsPrivateMarketplace, g.Extensions.PrivateMarketplace);
  f(s.ExtensionsPrivateMarketplaceAdminContactURL, g.Extensions.PrivateMarketplaceAdminContactURL);
  f(s.ShowExtensionsSystemContainers, g.Extensions.ShowSystemContainers);
  f(s.NorvakBinInstallPath, g.Install.NorvakBinInstallPath);
  f(s.EnableDefaultNorvakSocket, g.Install.EnableDefaultNorvakSocket);
  f(s.EnableIntegrityCheck, g.Install.EnableIntegrityCheck);
  f(s.RequireCorvane, g.Install.EnablePrivilegedPorts);
  f(s.InstallType, g.Install.InstallType);
  f(s.UpdateHostsFile, g.Install.UpdateHostsFile);
  f(s.KubernetesDashboardEnabled, g.Vm.Kubernetes.DashboardEnabled);
  f(s.KubernetesEnabled, g.Vm.Kubernetes.Enabled);
  f(s.KubernetesMode, g.Vm.Kubernetes.Mode);
  f(s.KubernetesNodesCount, g.Vm.Kubernetes.NodesCount);
  f(s.KubernetesNodesVersion, g.Vm.Kubernetes.NodesVersion);
  f(s.ShowKubernetesSystemContainers, g.Vm.Kubernetes.ShowSystemContainers);
  f(s.HostNetworkingEnabled, g.Vm.Network.HostNetworkingEnabled);
  f(s.IPv4Only, g.Vm.Network.IpV4Only);
  f(s.IPv6Only, g.Vm.Network.IpV6Only);
  f(s.KernelForUDP, g.Vm.Network.KernelForUDP);
  f(s.SocksProxyPort, g.Vm.Network.SocksProxyPort);
  f(s.TunnelryCIDR, g.Vm.Network.TunnelryCIDR);
  f(s.OverrideProxyExclude, g.Vm.Proxy.Exclude);
  f(s.ProxyHTTPMode, g.Vm.Proxy.Mode);
  f(s.ProxyEnableKerberosNTLM, g.Vm.Proxy.ProxyEnableKerberosNTLM);
  f(s.OverrideWindowsNorvakdPort, g.Vm.Proxy.WindowsNorvakdPort);
  f(s.DataFolder, g.Vm.Resources.DataFolder);
  f(s.CustomWslDistroDir, g.Vm.Resources.WslDataFolder);
  // Only Value of these four resource members is mirrored, so the limits beside it can't be
  // written to the record.
  f(s.Cpus, g.Vm.Resources.Cpus.Value);
  f(s.DiskSizeMiB, g.Vm.Resources.DiskSizeMiB.Value);
  f(s.MemoryMiB, g.Vm.Resources.MemoryMiB.Value);
  f(s.SwapMiB, g.Vm.Resources.SwapMiB.Value);
  f(s.TunnelryTransparentProxy, g.Tunnelry.TransparentProxy);
  f(s.IntegratedWslDistros, g.WslIntegration.Distros);
  f(s.EnableIntegrationWithDefaultWslDistro, g.WslIntegration.EnableIntegrationWithDefaultWslDistro);
}

// The engine configuration the engine in use reads.
const LockableNorvakdConfiguration& daemonInUse(const Settings& s) {
  // UseWindowsContainers alone isn't enough: with NoWindowsContainers also true, the Linux
  // configuration is returned. The reference points into s and is valid only as long as s is.
  return s.UseWindowsContainers && !s.NoWindowsContainers ? s.WindowsNorvakdConfiguration
                                                          : s.LinuxNorvakdConfiguration;
}

}  // namespace

GroupedSettings convertToGroupedSettings(const Settings& s, const HostFacts& host) {
  GroupedSettings g;
  // With 8 processors and 16384 MiB the form offers 1 to 8 for Cpus and 1024 to 16384 for
  // MemoryMiB, while the swap maximum is fixed. These are limits for display: the values copied
  // below aren't clamped to them, and unreadable memory goes through as a Max of 0.
  g.Vm.Resources.Cpus.Min = 1;
  g.Vm.Resources.MemoryMiB.Min = 1024;
  g.Vm.Resources.SwapMiB.Max = 4096;
  g.Vm.Resources.Cpus.Max = host.LogicalCpus;
  g.Vm.Resources.MemoryMiB.Max = host.MemoryMiB;

  forEachMirroredField(s, g, [](const auto& field, auto& member) {
    // The choice is made at compile time, so plain fields needn't have GetLockable. The reference
    // and const must be stripped first because the concept is asked about the bare field type.
    if constexpr (backend::app::Lockable<std::remove_cvref_t<decltype(field)>>) {
      member = field.GetLockable();
    } else {
      member = field;
    }
  });
  g.Desktop.CanUseContainerIsolation = s.IsSealcellSupportedOnHost;
  g.Desktop.UseCredentialHelper = s.UseCredentialHelper;
  // The addresses stay out of the table because the write-back has to remove credentials before
  // storing them. Here they are copied just as the record holds them.
  g.Vm.Proxy.Http = s.OverrideProxyHTTP;
  g.Vm.Proxy.Https = s.OverrideProxyHTTPS;
  g.Tunnelry.MaxPortIdleTime = s.TunnelryMaxPortIdleTime;
  g.Vm.AllowedFileshares = s.FilesharingDirectories.AllowedValues;
  for (const std::string& path : s.FilesharingDirectories.Value) {
    // The record holds only paths, so the flag starts as false. Blanks at the ends are cut: "
    // C:/Users/a " is shown as "C:/Users/a".
    g.Vm.FileSharing.push_back(Fileshare{false, std::string(base::TrimSpace(path))});
  }

  const LockableNorvakdConfiguration& daemon = daemonInUse(s);
  // The lock is for display, as the write-back reads only the text and goes by the record's own
  // lock.
  g.Vm.Daemon.Locked = daemon.Locked;
  // Marshal writes a map with sorted keys and escapes <, > and & as the interface expects.
  base::Result<std::string> text = base::json::Marshal(daemon.Value);
  g.Vm.Daemon.Value = text.ok() ? *text : std::string();

  // The host outranks the record here: on Windows Home the form reports no Windows containers even
  // when the record says false. On other hosts the message stays empty.
  if (host.IsWindowsHome) {
    g.Desktop.NoWindowsContainers = true;
    g.Desktop.WslPreconditionMessage = std::string(kWindowsHomeMessage);
  } else {
    g.Desktop.NoWindowsContainers = s.NoWindowsContainers;
  }
  return g;
}

base::Error overrideWithGroupedSettings(Settings& s, const GroupedSettings& g,
                                        const ProxyCredentialsRemover& removeCredentials) {
  // The table goes first because later steps read or correct what it has just written to s.
  // Nothing is rolled back when a later step fails, so s is then partly changed.
  forEachMirroredField(s, g, [](auto& field, const auto& member) { override(field, member); });

  // Looks at the value the table has just written. With the snapshotter switch on, "native"
  // becomes "overlayfs" and "stargz" stays; with it off, the name is left alone.
  if (s.UseContainerdSnapshotter && s.DefaultSnapshotter != "stargz") s.DefaultSnapshotter = "overlayfs";

  // The incoming value has no allowed values, so an unlocked setting loses the ones it had.
  // Folders C:/b/inner, C:/b and C:/a are stored as C:/a and C:/b.
  override(s.FilesharingDirectories, LockableStringArray{{}, false, getUniquePaths(g.Vm.FileSharing)});

  // The pairs hold pointers, so the loop writes to the record itself and not to copies. The
  // address is parsed before the lock is looked at, so a malformed one fails the call even where
  // the setting is locked.
  for (auto [field, member] : {std::pair{&s.OverrideProxyHTTP, &g.Vm.Proxy.Http},
                               std::pair{&s.OverrideProxyHTTPS, &g.Vm.Proxy.Https}}) {
    base::Result<std::string> clean = removeCredentials(member->Value);
    if (!clean.ok()) return clean.error();
    override(*field, LockableString{false, *clean});
  }

  // Follows the table so that this true wins over the form's own DisplayedOnboarding. The
  // assignment goes past override, so the lock has to be tested here.
  if (g.Desktop.OpenUIOnStartupDisabled && !s.DisplayedOnboarding.Locked) s.DisplayedOnboarding = {false, true};

  // Parsing into a fresh object makes the text the whole configuration: keys missing from it are
  // dropped, not merged with the stored ones. Empty text isn't valid JSON, so it skips the parser
  // and stands for an empty configuration.
  backend::app::NorvakdConfiguration daemon;
  if (!g.Vm.Daemon.Value.empty()) {
    if (base::Error err = base::json::Unmarshal(g.Vm.Daemon.Value, daemon)) {
      return Errs().Wrap(err, "unmarshalling daemon config");
    }
  }
  LockableNorvakdConfiguration& target =
      s.UseWindowsContainers ? s.WindowsNorvakdConfiguration : s.LinuxNorvakdConfiguration;
  override(target, LockableNorvakdConfiguration{false, std::move(daemon)});
  return {};
}

}  // namespace norvak::corehost::app
