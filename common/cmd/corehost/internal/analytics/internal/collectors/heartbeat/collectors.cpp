/*
 * Fills the heartbeat from the settings, the host, the engine and the WSL installation, with one
 * collector for each kind of source. The collectors do not call each other and write only to the
 * record they are handed, so they can run side by side. A source that is absent or fails mostly
 * just leaves its own fields unset, and the remaining ones are still gathered.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/heartbeat/collectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <set>

#include "base/format.h"
#include "cli/config/config.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/service.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/system/hypervisor.h"
#include "common/pkg/telemetry/trace.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/api/types/types.h"
#include "engineclient/api/types/container/container.h"

namespace norvak::corehost::analytics::collectors::heartbeat {

// Formats the time in the local zone and appends the UTC offset by hand, with a colon between
// hours and minutes. An offset of 19800 seconds gives "+05:30", and zero gives "Z".
std::string LocalDateTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so the divisions below work on a positive number: -12600 becomes
  // 12600 and prints as "-03:30".
  if (offset < 0) offset = -offset;
  return base::Sprintf("%s%c%02d:%02d", buf, sign, static_cast<int>(offset / 3600), static_cast<int>(offset % 3600 / 60));
}

void settingsCollector::CollectHeartbeatData(const base::Context&, DailyHeartbeat& hb) {
  if (!settings_) return;
  // One reading serves all the fields below.
  const Record s = settings_->Get();
  hb.KubernetesEnabled = s.KubernetesEnabled;
  hb.KubernetesMode = s.KubernetesMode;
  hb.KubernetesNodesCount = s.KubernetesNodesCount;
  hb.KubernetesNodesVersion = s.KubernetesNodesVersion;
  hb.ExtensionsEnabled = s.ExtensionsEnabled;
  hb.ExtensionsPrivateMarketplace = s.ExtensionsPrivateMarketplace;
  hb.OnlyMarketplaceExtensions = s.OnlyMarketplaceExtensions;
  hb.ShowExtensionSystemContainers = s.ShowExtensionsSystemContainers;
  hb.VmCPUs = s.Cpus;
  hb.VmMemoryMiB = s.MemoryMiB;
  hb.VmSwapMiB = s.SwapMiB;
  hb.DiskSizeMiB = s.DiskSizeMiB;
  // Constant; no setting is consulted.
  hb.UsingCloudCLI = true;
  hb.AutomaticUpdates = !s.DisableUpdate;
  hb.UseResourceSaver = s.UseResourceSaver;
  hb.ShowGeneralNotifications = s.ShowGeneralNotifications;
  hb.ShowAnnouncementNotifications = s.ShowAnnouncementNotifications;
  hb.ShowSurveyNotifications = s.ShowSurveyNotifications;
  hb.ShowPromotionalNotifications = s.ShowPromotionalNotifications;
  hb.AutoPauseTimeoutSeconds = s.AutoPauseTimeoutSeconds;
  hb.UseGrpcfuse = s.UseGrpcfuse;
  hb.UseLibkrun = s.UseLibkrun;
  hb.UseVirtualizationFramework = s.UseVirtualizationFramework;
  hb.UseVirtualizationFrameworkVirtioFS = s.UseVirtualizationFrameworkVirtioFS;
  hb.UseVirtualizationFrameworkRosetta = s.UseVirtualizationFrameworkRosetta;
  hb.NetworkType = s.NetworkType;
  hb.UseTunnelry = s.UseTunnelry;
  // Compared exactly: any other mode, an empty one included, reports false.
  hb.ManualProxyConfigured = s.ProxyHTTPMode == "manual";
  hb.UseContainerdSnapshotter = s.UseContainerdSnapshotter;
  hb.HostNetworkingEnabled = s.HostNetworkingEnabled;
  hb.EnableWasmShims = s.EnableWasmShims;
  hb.UseNorvakAI = s.EnableNorvakAI;
  hb.UseInference = s.EnableInference;
  hb.UseInferenceTCP = s.EnableInferenceTCP;
  hb.UsePrivilegedComponent = s.RequireCorvane;
  hb.ContainerIsolation = s.ContainerIsolation;
  // Only whether the lists have entries is reported; the images and commands themselves stay out.
  hb.SealcellNorvakSocketImgListUsed = !s.SealcellNorvakSocketImgList.empty();
  hb.SealcellNorvakSocketCmdListUsed = !s.SealcellNorvakSocketCmdList.empty();
  hb.BlockNorvakLoad = s.BlockNorvakLoad;
  hb.DogfoodFeatureFlagsEnabled = s.DogfoodFeatureFlagsEnabled;
  hb.SharedFolders = static_cast<int64_t>(s.FilesharingDirectories.size());
  // Zero means no login is recorded; converting it would report a date around the start of 1970.
  if (s.LastLoginDate != 0) hb.LastLoginDate = LocalDateTime(s.LastLoginDate);
  struct statvfs fs{};
  if (!s.DataFolder.empty() && ::statvfs(s.DataFolder.c_str(), &fs) == 0) {
    // The size of the whole file system that holds the folder, in MiB, not the space the folder
    // takes. Blocks are counted in f_frsize units: 26214400 blocks of 4096 bytes give 102400. The
    // product is formed in 64 bits so that it does not overflow a narrower type.
    hb.TotalDiskSize = static_cast<int64_t>(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize / (1024 * 1024));
  }
}

void gatherer::CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) {
  hb.Arch = "amd64";
  // The library returns 0 when it cannot tell the number.
  hb.HostLogicalCPUs = static_cast<int64_t>(std::thread::hardware_concurrency());
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure, and the field then stays unset. 4194304 pages of 4096 bytes
  // give 16384.
  if (pages > 0 && pageSize > 0) hb.HostMemoryMB = static_cast<int64_t>(pages) * pageSize / (1024 * 1024);
  if (sources_.systemInfo) {
    if (auto info = sources_.systemInfo(); info.ok()) {
      // The source's field names differ from the heartbeat's: the build lab name is reported as
      // the distribution's name, and the edition as its version.
      hb.DistroName = info->BuildLabName;
      hb.DistroVersion = info->Edition;
      hb.DistroRelease = info->ReleaseId;
    }
  }
  if (auto h = system::HostHypervisor(); h.ok()) hb.HostHypervisor = *h;
  if (sources_.listFeatures) {
    for (const auto& [name, feature] : sources_.listFeatures(ctx)) {
      // Features of another type, or switched off, are left out entirely instead of being listed
      // as disabled.
      if (feature.Type == "unleash" && feature.Enabled) hb.PublicFeatures.push_back({name, feature.Variant});
    }
  }
  if (sources_.cliConfigDir) {
    // A configuration that cannot be read says nothing about where credentials are kept.
    auto [file, err] = cli::config::Load(*sources_.cliConfigDir);
    // True only when the configuration was read and names no credentials store.
    hb.UsingPlaintextAuth = !err && file.CredentialsStore.empty();
  }
  // An earlier heartbeat may have left this collector running past its deadline, so two
  // collections can reach the stored time at once.
  std::lock_guard l(m_);
  // Looked up until found, then kept. If the file does not exist yet, the time stays zero and the
  // next heartbeat tries again.
  if (firstLaunchTime_ == base::Time{}) {
    // The user-ID file is made at the first launch: its birth time where the file system keeps
    // one, else its change time, else its modification time.
    struct statx st{};
    if (::statx(AT_FDCWD, userIDFilePath_.c_str(), 0, STATX_BTIME | STATX_CTIME | STATX_MTIME, &st) == 0) {
      // stx_mask says which times the file system really supplied; having asked for one does not
      // mean it was filled in.
      const statx_timestamp& ts = (st.stx_mask & STATX_BTIME) ? st.stx_btime
                                  : (st.stx_mask & STATX_CTIME) ? st.stx_ctime
                                                                : st.stx_mtime;
      firstLaunchTime_ = base::Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
  }
  hb.FirstLaunchTime = firstLaunchTime_;
}

void bugsnagCollector::CollectHeartbeatData(const base::Context&, DailyHeartbeat& hb) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path_ ? path_() : std::string(), ec);
  // -1 means that no size could be read, for instance because the file is missing or no path
  // function was given. This keeps it apart from an empty file, which reports 0.
  hb.ReportCacheSize = ec ? -1 : static_cast<int64_t>(size);
}

void accessmanagementCollector::CollectHeartbeatData(const base::Context&, DailyHeartbeat& hb) {
  // Without a method source the field is left alone.
  if (getRestrictionMethod_) hb.OrgEnforcementMethod = getRestrictionMethod_();
}

void engineCollector::CollectHeartbeatData(const base::Context& parent, DailyHeartbeat& hb) {
  if (!newClientWithCurrentEngine_) return;
  auto client = newClientWithCurrentEngine_();
  if (!client.ok()) return;
  // One time limit covers all three requests together, and the parent's deadline still applies. A
  // slow first request therefore leaves less time for the others.
  auto [ctx, cancel] = base::WithTimeout(parent, bound_);
  if (auto info = (*client)->Info(ctx); info.ok()) {
    hb.Architecture = info->Architecture;
    hb.Graphdriver = info->Driver;
    hb.Kernel = info->KernelVersion;
    hb.NorvakOs = info->OperatingSystem;
    hb.OsType = info->OSType;
    hb.IsExperimental = info->ExperimentalBuild;
    hb.Isolation = info->Isolation;
    hb.LiveRestore = info->LiveRestoreEnabled;
    hb.Containers = info->Containers;
    hb.Images = info->Images;
    hb.SwarmStatus = info->Swarm.LocalNodeState;
    hb.RunningContainers = info->ContainersRunning;
  }
  // Asked even when the information request failed, since each answer fills its own fields.
  if (auto version = (*client)->ServerVersion(ctx); version.ok()) {
    hb.Commit = version->GitCommit;
    hb.Version = version->Version;
  }
  // The two filters leave the engine to pick the running containers that carry a project label.
  const std::string projectLabel = std::string(data::redact::kComposeLabelPrefix) + "project";
  engineclient::api::types::container::ListOptions options;
  options.Filters.Add("label", projectLabel);
  options.Filters.Add("status", "running");
  auto listed = (*client)->ContainerList(ctx, options);
  if (!listed.ok()) return;
  // A set, since the containers of one project share its name. Two containers of "shop" and one of
  // "blog" give 3 running containers and 2 stacks.
  std::set<std::string> stacks;
  int64_t running = 0;
  for (const auto& c : *listed) {
    // A container may come without labels; it is then treated as having an empty set.
    const std::map<std::string, std::string> labels = c.Labels.value_or(std::map<std::string, std::string>{});
    // Containers of desktop extensions count neither as running containers nor towards the stacks.
    if (labels.contains(std::string(kDesktopExtensionLabel))) continue;
    ++running;
    // An empty project name adds no stack, though its container has been counted above.
    if (auto p = labels.find(projectLabel); p != labels.end() && !p->second.empty()) stacks.insert(p->second);
  }
  hb.ComposeRunningContainers = running;
  hb.ComposeRunningStacks = static_cast<int64_t>(stacks.size());
}

void platformCollector::CollectHeartbeatData(const base::Context& parent, DailyHeartbeat& hb) {
  auto [ctx, span] = telemetry::StartSpan(parent, "collect_heartbeat_data");
  static const logger::ComponentLogger log = logger::Component("analytics");
  // Without a settings source the default record applies, whose WslEngineEnabled is false, so the
  // WSL part below is skipped.
  const Record s = settings_ ? settings_->Get() : Record{};
  data::WslDetail detail;
  hb.InstallationType = s.InstallType;
  if (versions_) {
    // The two versions are asked for separately, so one failing does not cost the other.
    if (auto v = versions_->GetWSLVersion(ctx); v.ok()) hb.WslVersion = *v;
    if (auto v = versions_->GetKernelVersion(ctx); v.ok()) hb.WslKernelVersion = *v;
  }
  if (s.WslEngineEnabled && wsl_) {
    // Stays empty when listing fails; the provisioning mode and disk location are still worked out
    // and reported.
    windows::wsl::wsldistro::DistroMap distros;
    if (auto listed = wsl_->ListDistros(ctx); listed.ok()) {
      distros = std::move(*listed);
    } else {
      log.Warnf("listing distros: %v", listed.error());
    }
    // The starting assumption. Only a successful answer of yes changes it; an error is logged and
    // leaves it as it is.
    detail.ProvisioningMode = "legacy";
    if (auto mono = engines::wslengine::wslprovisioner::ShouldUseMonoDistro(ctx, nullptr, s.CustomWslDistroDir, distros);
        !mono.ok()) {
      log.Warnf("assuming legacy wsl provisioning: %v", mono.error());
    } else if (*mono) {
      detail.ProvisioningMode = "monodistribution";
    }
    // The integration code has its own map type, so only the entries it needs are copied over,
    // with the WSL version as a plain int.
    engines::wslengine::wslintegration::DistroMap candidates;
    for (const auto& [name, d] : distros) {
      candidates[name] = {d.IsDefault, d.Name, d.State, static_cast<int>(d.WSLVersion)};
    }
    for (const auto& [name, d] : engines::wslengine::wslintegration::GetDistrosToIntegrate(
             candidates, s.EnableIntegrationWithDefaultWslDistro, s.IntegratedWslDistros)) {
      detail.IntegratedDistros.push_back(name);  // the map keeps them sorted
    }
    // Has to follow the choice of provisioning mode, which is one of its inputs.
    auto [location, err] =
        engines::wslengine::wslprovisioner::WslDataDistributionDiskLocation(detail.ProvisioningMode, s.CustomWslDistroDir);
    // Stored before the error is looked at, so whatever location came back is reported even when
    // the warning is logged.
    detail.DataDistroLocation = location;
    if (err) log.Warnf("getting norvak-desktop-data distribution storage location from registry: %v", err);
  }
  // Set on every path: with the WSL engine off, the detail goes out as it was constructed.
  hb.WslExtraData = {detail};
  span.End();
}

}  // namespace norvak::corehost::analytics::collectors::heartbeat
