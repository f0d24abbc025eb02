/*
 * Runs the manager against the fixture's in-memory world and checks what ends up in the settings
 * store, in the grouped form and in the recorded usage events. The reset tests first change
 * settings, then reset and read the store back. The remaining tests cover the modules accessor,
 * the redaction of usage events, the log text of a change and the facts that appear only after
 * Initialize.
 */
#include "common/cmd/corehost/internal/app/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/manager_fixture_test.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::corehost::app {
namespace {

using Any = base::json::Any;
using testing::managerFixture;

TEST(Manager, ResetPutsTheDefaultsBackThroughTheUpdater) {
  platform::testing::TempDir home;
  std::filesystem::create_directories(home.path() + "/.norvak");
  managerFixture f;
  f.w->home = home.path();
  f.w->engineState = "stopped";
  f.make();
  // The second part of the result is the error, so this proves the change was accepted; without it
  // the later checks could pass on settings that never left their defaults.
  ASSERT_FALSE(f.update(R"({"cpus": 6, "autoStart": true})").second);
  base::Error err = f.manager->Reset(base::Context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(f.stored("Cpus"), 4);
  EXPECT_EQ(f.stored("AutoStart"), false);
  EXPECT_EQ(f.manager->GetGroupedSettings(base::Context::Background()).Vm.Resources.Cpus.Value, 4);
}

// A containerd image store that a default switched on stays on, with its first stamp, through a
// reset to factory settings; one the user chose goes back to the default.
TEST(Manager, ResetKeepsTheImageStoreADefaultSwitchedOn) {
  struct Case {
    settingsloader::Values before;
    bool use;
    Any enabledAt;
  };
  // The two cases differ only in the stamp: with 1700000000 stored, both the flag and the stamp
  // survive, while without a stamp the flag falls back to false.
  for (const Case& c : std::vector<Case>{
           {{{"UseContainerdSnapshotter", true}, {"LastContainerdSnapshotterEnable", 1700000000}}, true, 1700000000},
           {{{"UseContainerdSnapshotter", true}}, false, nullptr},
       }) {
    platform::testing::TempDir home;
    std::filesystem::create_directories(home.path() + "/.norvak");
    managerFixture f;
    f.w->home = home.path();
    f.w->engineState = "stopped";
    f.make();
    // Writes straight to the loader rather than through a change request, so the test alone
    // decides whether a stamp accompanies the flag.
    ASSERT_FALSE(f.loader->Update(c.before, "test"));
    base::Error err = f.manager->Reset(base::Context::Background());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(f.stored("UseContainerdSnapshotter"), c.use);
    // An absent stamp and a stored null both compare as null here, so the second case accepts
    // either.
    const settings::setting* at = f.loader->Find("LastContainerdSnapshotterEnable");
    EXPECT_EQ(at ? at->Value : Any(nullptr), c.enabledAt);
  }
}


TEST(Manager, AccessorGivesTheModulesSettings) {
  managerFixture f;
  // The nightly flag is provided as true but expected as false below, so the accessor's answer is
  // not simply the provided value.
  f.loader->Provide({{"DisableModulesUpdate", true}, {"IntegratedWslDistros", Any::array({"Ubuntu"})},
                     {"UseNightlyBuildUpdates", true}});
  f.make();
  base::Result<ModulesSettings> m = f.manager->accessor().GetSettings(base::Context::Background());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->DisableModulesUpdate);
  EXPECT_EQ(m->IntegratedWslDistros, std::vector<std::string>{"Ubuntu"});
  EXPECT_FALSE(m->UseNightlyBuildUpdates);
}

TEST(TrackSettingsChanged, RedactsIdentifyingValues) {
  world w;
  trackSettingsChanged(w, SettingsDiff{{"ActiveOrganizationName", "org"},
                                       {"DataFolder", "C:/d"},
                                       {"TunnelryCIDR", "10.0.0.0/24"},
                                       {"OverrideProxyHTTP", "http://p:1"},
                                       {"OverrideProxyHTTPS", "http://p:2"},
                                       {"OverrideProxyExclude", "x"},
                                       {"FilesharingDirectories", Any::array({"C:/a"})},
                                       {"KubernetesEnabled", true}});
  ASSERT_EQ(w.events.size(), 1u);
  const UsageEvent& e = w.events[0];
  EXPECT_EQ(e.Name, "LegacyEvent");
  EXPECT_EQ(e.Action, "actionSettingsChanged");
  EXPECT_EQ(e.Properties.at("kubernetesEnabled"), true);
  // Seven redacted entries plus kubernetesEnabled make eight, so redaction replaces a value and
  // keeps its key, even where the value was an array.
  EXPECT_EQ(e.Properties.size(), 8u);
  for (const char* key : {"activeOrganizationName", "dataFolder", "tunnelryCIDR", "overrideProxyHTTP",
                          "overrideProxyHTTPS", "overrideProxyExclude", "filesharingDirectories"}) {
    EXPECT_EQ(e.Properties.at(key), "<REDACTED>") << key;
  }
}

// Pins the exact log text: keys sort with capitals before lower case, the anything flag is written
// as "changed", an unset WindowsContainers becomes null, and flags such as ToggleKubernetes are
// left out.
TEST(SettingsChange, StringIsIndentedJson) {
  settingsChange c;
  c.RestartVM = true;
  c.RestartVMReason = "r";
  c.anything = true;
  c.changedFields = {"Cpus"};
  c.settingsDiff = {{"Cpus", 5}};
  EXPECT_EQ(c.String(), R"({
  "ChangeDataDisk": false,
  "RestartVM": true,
  "RestartVMReason": "r",
  "SwitchLinuxEngine": false,
  "WindowsContainers": null,
  "changed": true,
  "changedFields": [
    "Cpus"
  ],
  "settingsDiff": {
    "Cpus": 5
  }
})");
}

TEST(Manager, GroupedFormShowsSortedFoldersAndHostFacts) {
  managerFixture f;
  f.loader->Provide({{"FilesharingDirectories", Any::array({"C:/b", "C:/a"})}});
  f.w->windowsHome = true;
  f.make();
  // Cleanup must succeed even on a manager that was never initialized.
  EXPECT_FALSE(f.manager->Cleanup());
  GroupedSettings before = f.manager->GetGroupedSettings(base::Context::Background());
  // The Windows Home fact is already set in the world, yet it shows only after Initialize, so this
  // reading and the last one form a pair.
  EXPECT_FALSE(before.Desktop.NoWindowsContainers);
  platform::testing::ScopedFolders folders;
  paths::Init(paths::ModeHost);
  EXPECT_FALSE(f.manager->Initialize());
  GroupedSettings g = f.manager->GetGroupedSettings(base::Context::Background());
  // The size is asserted first because the next line indexes the list; the folders were provided
  // as b, a and must come back with a in front.
  ASSERT_EQ(g.Vm.FileSharing.size(), 2u);
  EXPECT_EQ(g.Vm.FileSharing[0].Path, "C:/a");
  EXPECT_EQ(g.Vm.Resources.MemoryMiB.Max, 16384);
  EXPECT_TRUE(g.Desktop.NoWindowsContainers);
}

}  // namespace
}  // namespace norvak::corehost::app
