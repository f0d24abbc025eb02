#include "common/cmd/corehost/internal/engines/engine/engine.h"

#include <gtest/gtest.h>

#include "base/json_any.h"

namespace norvak::corehost::engines::engine {
namespace {

TEST(ModeTest, Selection) {
  struct Case {
    EngineModeSettings s;
    ContainerMode want;
  };
  std::vector<Case> cases = {
      {{.UseWindowsContainers = true}, kModeWindows},
      {{.UseWindowsContainers = true, .NoWindowsContainers = true, .WslEngineEnabled = true}, kModeWSL},
      {{.UseWindowsContainers = true, .NoWindowsContainers = true}, kModeHyperV},
      {{.WslEngineEnabled = true, .UseLibkrun = true}, kModeWSL},
      {{}, kModeHyperV},
  };
  for (const auto& tc : cases) EXPECT_EQ(Mode(tc.s), tc.want);
  EXPECT_EQ(DiskPath(VmSettings{}), "NorvakDesktop.vhdx");
  VmSettings vm;
  vm.DataFolder = "/data";
  EXPECT_EQ(DiskPath(vm), "/data/NorvakDesktop.vhdx");
}

TEST(DiffRequiresResetTest, Rules) {
  struct Case {
    const char* what;
    std::function<void(EngineSettings& running, EngineSettings& next)> change;
    bool windows, wsl, hyperv;
  };
  std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, false, false, false},
      {"memory", [](auto&, auto& n) { n.MemoryMiB = 4096; }, false, false, true},
      {"proxy exclusion", [](auto&, auto& n) { n.OverrideProxyExclude = "x"; }, true, false, false},
      {"daemon port", [](auto&, auto& n) { n.OverrideWindowsNorvakdPort = 1; }, true, false, false},
      {"host networking", [](auto&, auto& n) { n.HostNetworkingEnabled = true; }, false, false, false},
      {"TCP 2375", [](auto&, auto& n) { n.ExposeNorvakAPIOnTCP2375 = true; }, false, false, false},
      {"network type", [](auto&, auto& n) { n.NetworkType = "mirrored"; }, true, true, true},
      {"socks port", [](auto&, auto& n) { n.SocksProxyPort = 1080; }, true, true, true},
      {"snapshotter", [](auto&, auto& n) { n.UseContainerdSnapshotter = true; }, true, true, true},
      {"lifecycle time-out", [](auto&, auto& n) { n.LifecycleTimeoutSeconds = 5; }, false, false, false},
      {"WSL updated", [](auto& r, auto&) { r.WslUpdateRequired = true; }, false, true, false},
      {"WSL update now required", [](auto&, auto& n) { n.WslUpdateRequired = true; }, false, false, false},
      {"shared folders", [](auto&, auto& n) { n.FilesharingDirectories = {"/x"}; }, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EngineSettings running, next;
    tc.change(running, next);
    EXPECT_EQ(DiffRequiresReset(next, kModeWindows, running), tc.windows);
    EXPECT_EQ(DiffRequiresReset(next, kModeWSL, running), tc.wsl);
    EXPECT_EQ(DiffRequiresReset(next, kModeHyperV, running), tc.hyperv);
  }
  NetworkSettings a, b;
  b.ExposeNorvakAPIOnTCP2375 = true;
  EXPECT_TRUE(MustRestartApiProxy(a, b));
}

}  // namespace
}  // namespace norvak::corehost::engines::engine
