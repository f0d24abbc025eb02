/*
 * Holds the rules that turn settings into decisions: which container mode applies, where the disk
 * lies and whether a running engine must be relaunched. It also gives hypervisors a default Start
 * built on their blocking Run, and a polling loop for readiness checks. Nothing here keeps state
 * between calls.
 */
#include "common/cmd/corehost/internal/engines/engine/engine.h"

#include <filesystem>

#include "base/json_any.h"  // the default start copies its settings, which hold values of any JSON

namespace norvak::corehost::engines::engine {

// NoWindowsContainers overrides a wish for Windows containers: with both set, the WSL setting
// decides between the two Linux modes.
ContainerMode Mode(const EngineModeSettings& s) {
  if (s.UseWindowsContainers && !s.NoWindowsContainers) return kModeWindows;
  return s.WslEngineEnabled ? kModeWSL : kModeHyperV;
}

base::Task Hypervisor::Start(std::string name, const base::Context& ctx, const EngineSettings& settings,
                             std::function<void(base::Error)> done) {
  // The context and settings are copied because the task goes on after this call returns; the
  // hypervisor itself is not, and must outlive the task.
  return base::Task(std::move(name), [this, ctx, settings, done = std::move(done)] { done(Run(ctx, settings)); });
}

std::string DiskPath(const VmSettings& s) {
  if (s.DataFolder.empty()) return "NorvakDesktop.vhdx";
  return (std::filesystem::path(s.DataFolder) / "NorvakDesktop.vhdx").string();
}

bool MustRestartApiProxy(const NetworkSettings& s, const NetworkSettings& other) {
  return s.ExposeNorvakAPIOnTCP2375 != other.ExposeNorvakAPIOnTCP2375;
}

namespace {
// A machine setting left out of this list changes without a relaunch, so a new one has to be added
// here if it needs one.
bool vmDiffers(const VmSettings& a, const VmSettings& b) {
  return a.DataFolder != b.DataFolder || a.MemoryMiB != b.MemoryMiB || a.SwapMiB != b.SwapMiB || a.Cpus != b.Cpus ||
         a.DiskSizeMiB != b.DiskSizeMiB || a.DiskTRIM != b.DiskTRIM || a.DiskStats != b.DiskStats ||
         a.DeprecatedCgroupv1 != b.DeprecatedCgroupv1 || a.KernelForUDP != b.KernelForUDP ||
         a.UseVirtualizationFrameworkRosetta != b.UseVirtualizationFrameworkRosetta;
}
}  // namespace

bool DiffRequiresReset(const EngineSettings& s, const ContainerMode& mode, const EngineSettings& other) {
  // A WSL update that has just been made needs the distributions started afresh.
  if (mode == kModeWSL && other.WslUpdateRequired && !s.WslUpdateRequired) return true;
  // The machine settings count for Hyper-V and the other virtual machine modes only; the network
  // and snapshotter checks below apply to every mode.
  if (mode != kModeWindows && mode != kModeWSL && vmDiffers(s, other)) return true;
  if (s.TunnelryCIDR != other.TunnelryCIDR || s.NetworkType != other.NetworkType ||
      s.SocksProxyPort != other.SocksProxyPort) {
    return true;
  }
  if (mode == kModeWindows && (s.OverrideWindowsNorvakdPort != other.OverrideWindowsNorvakdPort ||
                               s.OverrideProxyExclude != other.OverrideProxyExclude)) {
    return true;
  }
  return s.UseContainerdSnapshotter != other.UseContainerdSnapshotter ||
         s.DefaultSnapshotter != other.DefaultSnapshotter;
}

base::Error PollUntilReady(const base::Context& ctx, const std::function<base::Result<bool>()>& probe) {
  while (!ctx.IsDone()) {
    base::Result<bool> ready = probe();
    if (!ready) return ready.error();
    if (*ready) return {};
    if (ctx.WaitFor(std::chrono::seconds(1))) break;
  }
  // A context that has ended gives the same result as readiness, so a caller that must tell them
  // apart has to look at ctx.
  return {};
}

}  // namespace norvak::corehost::engines::engine
