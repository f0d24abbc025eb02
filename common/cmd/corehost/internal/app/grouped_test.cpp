/*
 * Checks the conversions in both directions: what the form holds for a given record and host, how
 * it nests as JSON, and what a changed form writes back. The write-back cases share one path: take
 * normalRecord, edit the record, convert it, edit the form, write it back and check the record.
 * Because normalRecord survives a round trip unchanged, a difference seen in a case comes from
 * that case's own edits.
 */
#include "common/cmd/corehost/internal/app/grouped.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"

namespace norvak::corehost::app {
namespace {

using Any = base::json::Any;

// Gives 8 processors, 16384 MiB of memory and no Windows Home; the Max checks below rest on these
// numbers.
const HostFacts kHost{8, 16384, false};

TEST(ConvertToGroupedSettings, FillsMembersFromTheRecord) {
  Settings s;
  // The order is allowed values, lock, value. The blanks around the first path are there to be
  // trimmed.
  s.FilesharingDirectories = {{"C:/Users"}, true, {" C:/Users/a ", "C:/Users/b"}};
  // The keys are out of order and one value holds <, > and &, so the text compared below covers
  // sorting and escaping, in the nested object too.
  s.LinuxNorvakdConfiguration = {true, {{"z", 1}, {"a", Any{{"y", "<&>"}, {"b", 2}}}}};
  s.WindowsNorvakdConfiguration = {false, {{"windows", true}}};
  s.AnalyticsEnabled = {true, false};
  s.RequireCorvane = true;
  s.Cpus = 3;
  s.TunnelryMaxPortIdleTime = 300;
  s.IsSealcellSupportedOnHost = true;
  // Set explicitly because both the reported flag and the choice of the Windows configuration
  // further down depend on it.
  s.NoWindowsContainers = false;

  GroupedSettings g = convertToGroupedSettings(s, kHost);
  EXPECT_EQ(g.Vm.FileSharing.size(), 2u);
  EXPECT_EQ(g.Vm.FileSharing[0].Path, "C:/Users/a");
  EXPECT_FALSE(g.Vm.FileSharing[0].Cached);
  EXPECT_EQ(g.Vm.AllowedFileshares, std::vector<std::string>{"C:/Users"});
  EXPECT_TRUE(g.Vm.Daemon.Locked);
  EXPECT_EQ(g.Vm.Daemon.Value, R"({"a":{"b":2,"y":"\u003c\u0026\u003e"},"z":1})");
  EXPECT_EQ(g.Desktop.AnalyticsEnabled, (LockableBool{true, false}));
  EXPECT_TRUE(g.Install.EnablePrivilegedPorts);
  // The conversion doesn't fill this member from the record, so it keeps its default.
  EXPECT_FALSE(g.Install.ConfigureShellCompletion);
  EXPECT_EQ(g.Vm.Resources.Cpus.Value, 3);
  EXPECT_EQ(g.Vm.Resources.Cpus.Min, 1);
  EXPECT_EQ(g.Vm.Resources.Cpus.Max, 8);
  EXPECT_EQ(g.Vm.Resources.MemoryMiB.Min, 1024);
  EXPECT_EQ(g.Vm.Resources.MemoryMiB.Max, 16384);
  EXPECT_EQ(g.Vm.Resources.SwapMiB.Max, 4096);
  EXPECT_EQ(g.Tunnelry.MaxPortIdleTime, 300);
  EXPECT_TRUE(g.Desktop.CanUseContainerIsolation);
  EXPECT_FALSE(g.Desktop.NoWindowsContainers);
  EXPECT_EQ(g.Desktop.WslPreconditionMessage, "");

  // The Windows engine's configuration is the one in use only with Windows containers allowed.
  s.UseWindowsContainers = true;
  EXPECT_EQ(convertToGroupedSettings(s, kHost).Vm.Daemon.Value, R"({"windows":true})");
  s.NoWindowsContainers = true;
  // With Windows containers disallowed the Linux text is back. Its first five characters are
  // enough to tell it from the Windows text, which starts with the key "windows".
  EXPECT_EQ(convertToGroupedSettings(s, kHost).Vm.Daemon.Value.substr(0, 5), R"({"a":)");
}

TEST(ConvertToGroupedSettings, WindowsHomeAlwaysReportsNoWindowsContainers) {
  Settings s;
  s.NoWindowsContainers = false;
  // The record allows Windows containers, so the true below can only come from the host. The
  // memory of 0 stands for a host whose memory can't be read and must arrive unchanged as Max.
  GroupedSettings g = convertToGroupedSettings(s, HostFacts{2, 0, true});
  EXPECT_TRUE(g.Desktop.NoWindowsContainers);
  EXPECT_EQ(g.Desktop.WslPreconditionMessage, "Windows Home can only run the WSL 2 backend");
  EXPECT_EQ(g.Vm.Resources.MemoryMiB.Max, 0);
}

TEST(GroupedSettingsJson, NestsMembersAsTheInterfaceReadsThem) {
  Settings s;
  // One list has no allowed values and the other has some, so both JSON shapes are covered.
  s.SealcellNorvakSocketImgList = {{}, false, {"img"}};
  s.SealcellNorvakSocketCmdList = {{"allowed"}, true, {}};
  base::Result<std::string> text = base::json::Marshal(convertToGroupedSettings(s, kHost));
  ASSERT_TRUE(text.ok());
  Any doc = Any::parse(*text);
  for (const char* key : {"cli", "desktop", "extensions", "install", "vm", "tunnelry", "wslIntegration"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["vm"]["resources"]["cpus"]["min"], 1);
  // The whole object is compared, which also proves that allowedValues is left out when the list
  // is empty.
  EXPECT_EQ(doc["desktop"]["sealcellNorvakSocketImgList"], (Any{{"locked", false}, {"value", {"img"}}}));
  EXPECT_EQ(doc["desktop"]["sealcellNorvakSocketCmdList"]["allowedValues"], Any::array({"allowed"}));
  // Nothing sets this in the record, and it has to read as null, not as false.
  EXPECT_TRUE(doc["desktop"]["composeAutoFileShares"].is_null());
  EXPECT_TRUE(doc["desktop"].contains("exportInsecureDaemon"));
  EXPECT_TRUE(doc["install"].contains("enablePrivilegedPorts"));
}

// A record that the grouped form reproduces exactly.
Settings normalRecord() {
  // Whatever the write-back would normalize is already in its final shape: folders are trimmed,
  // sorted, unlocked and without allowed values, the proxy address has a scheme and no
  // credentials, and the snapshotter is overlayfs. Break one of these and the round trip no longer
  // reproduces the record.
  Settings s;
  s.Cpus = 4;
  s.MemoryMiB = 4096;
  s.FilesharingDirectories = {{}, false, {"C:/a", "C:/b"}};
  s.LinuxNorvakdConfiguration = {false, {{"debug", true}}};
  s.OverrideProxyHTTP = {false, "http://proxy:3128"};
  s.KubernetesEnabled = {false, true};
  s.UseContainerdSnapshotter = true;
  s.DefaultSnapshotter = "overlayfs";
  // The write-back leaves these three alone; values other than the defaults would reveal it if
  // they got lost.
  s.TunnelryMaxPortIdleTime = 300;
  s.ActiveOrganizationName = "org";
  s.IsSealcellSupportedOnHost = true;
  return s;
}

TEST(OverrideWithGroupedSettings, RoundTripReproducesTheRecord) {
  const Settings s = normalRecord();
  Settings copy = s;
  // An error tests as true, so ASSERT_FALSE means success. The full comparison that follows also
  // covers fields the form doesn't carry.
  ASSERT_FALSE(overrideWithGroupedSettings(copy, convertToGroupedSettings(s, kHost), removeProxyCredentials));
  EXPECT_TRUE(reflectx::DeepEqual(s, copy)) << *base::json::Marshal(s) << "\n" << *base::json::Marshal(copy);
}

TEST(OverrideWithGroupedSettings, WritesByTheOverrideRule) {
  // The record step runs before the conversion and the form step after it, so the first sets what
  // was stored and the second what the user changed.
  struct Case {
    std::string name;
    std::function<void(Settings&)> record;
    std::function<void(GroupedSettings&)> form;
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"the form cannot lock a setting",
       [](Settings& s) { s.AnalyticsEnabled = {false, true}; },
       [](GroupedSettings& g) { g.Desktop.AnalyticsEnabled = {true, false}; },
       [](const Settings& s) { EXPECT_EQ(s.AnalyticsEnabled, (LockableBool{false, false})); }},
      {"a locked setting keeps its value",
       [](Settings& s) { s.KubernetesEnabled = {true, false}; },
       [](GroupedSettings& g) { g.Vm.Kubernetes.Enabled = {false, true}; },
       [](const Settings& s) { EXPECT_EQ(s.KubernetesEnabled, (LockableBool{true, false})); }},
      {"credentials are removed from proxy addresses",
       [](Settings&) {},
       [](GroupedSettings& g) { g.Vm.Proxy.Http = {true, "user:secret@proxy.example:8080"}; },
       [](const Settings& s) { EXPECT_EQ(s.OverrideProxyHTTP, (LockableString{false, "http://proxy.example:8080"})); }},
      {"an empty daemon text clears the configuration in use",
       [](Settings&) {},
       [](GroupedSettings& g) { g.Vm.Daemon.Value = ""; },
       [](const Settings& s) { EXPECT_TRUE(s.LinuxNorvakdConfiguration.Value.empty()); }},
      {"the daemon text goes to the Windows configuration with Windows containers",
       [](Settings& s) { s.UseWindowsContainers = true; },
       [](GroupedSettings& g) { g.Vm.Daemon.Value = R"({"w":1})"; },
       [](const Settings& s) {
         EXPECT_EQ(s.WindowsNorvakdConfiguration.Value.at("w"), 1);
         // The key from normalRecord is still there, which shows that only one of the two
         // configurations was written.
         EXPECT_TRUE(s.LinuxNorvakdConfiguration.Value.contains("debug"));
       }},
      {"the stargz snapshotter stays",
       [](Settings& s) { s.DefaultSnapshotter = "stargz"; },
       [](GroupedSettings& g) { g.Desktop.UseContainerdSnapshotter = true; },
       [](const Settings& s) { EXPECT_EQ(s.DefaultSnapshotter, "stargz"); }},
      {"another snapshotter becomes overlayfs",
       [](Settings& s) {
         // normalRecord already has the switch on and overlayfs chosen, so both are moved away
         // first or the case would pass without any change.
         s.UseContainerdSnapshotter = false;
         s.DefaultSnapshotter = "native";
       },
       [](GroupedSettings& g) { g.Desktop.UseContainerdSnapshotter = true; },
       [](const Settings& s) { EXPECT_EQ(s.DefaultSnapshotter, "overlayfs"); }},
      {"hiding the UI on start marks onboarding as shown",
       [](Settings& s) { s.DisplayedOnboarding = {false, false}; },
       [](GroupedSettings& g) { g.Desktop.OpenUIOnStartupDisabled = true; },
       [](const Settings& s) {
         EXPECT_TRUE(s.OpenUIOnStartupDisabled);
         // The converted form still says false here, so the true comes from the extra step after
         // the table.
         EXPECT_EQ(s.DisplayedOnboarding, (LockableBool{false, true}));
       }},
      {"unless onboarding is locked",
       [](Settings& s) { s.DisplayedOnboarding = {true, false}; },
       [](GroupedSettings& g) { g.Desktop.OpenUIOnStartupDisabled = true; },
       [](const Settings& s) { EXPECT_EQ(s.DisplayedOnboarding, (LockableBool{true, false})); }},
      {"nested shared folders are stored as the outer one, and allowed values go",
       [](Settings& s) { s.FilesharingDirectories.AllowedValues = {"C:/"}; },
       [](GroupedSettings& g) { g.Vm.FileSharing = {{true, " C:/b/inner"}, {false, "C:/b"}, {false, "C:/a"}}; },
       [](const Settings& s) {
         // One comparison covers trimming, the nested folder, the order, the cleared allowed
         // values and the Cached flag, which the record can't hold.
         EXPECT_EQ(s.FilesharingDirectories, (LockableStringArray{{}, false, {"C:/a", "C:/b"}}));
       }},
      {"shown-only members are not stored",
       [](Settings&) {},
       [](GroupedSettings& g) {
         // Each value differs from what the record holds, so a stray write would be seen.
         g.Tunnelry.MaxPortIdleTime = 5;
         g.Desktop.UseCredentialHelper = true;
         g.Desktop.NoWindowsContainers = true;
         g.Desktop.CanUseContainerIsolation = false;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.TunnelryMaxPortIdleTime, 300);
         EXPECT_FALSE(s.UseCredentialHelper);
         EXPECT_FALSE(s.NoWindowsContainers);
         EXPECT_TRUE(s.IsSealcellSupportedOnHost);
       }},
      {"renamed members reach their fields",
       [](Settings&) {},
       [](GroupedSettings& g) {
         g.Desktop.ExportInsecureDaemon = {false, true};
         g.Install.EnablePrivilegedPorts = true;
         g.Vm.Resources.WslDataFolder = "D:/wsl";
         g.WslIntegration.Distros = {"Ubuntu"};
         g.Vm.Resources.MemoryMiB.Value = 8192;
       },
       [](const Settings& s) {
         EXPECT_TRUE(s.ExposeNorvakAPIOnTCP2375.Value);
         EXPECT_TRUE(s.RequireCorvane);
         EXPECT_EQ(s.CustomWslDistroDir, "D:/wsl");
         EXPECT_EQ(s.IntegratedWslDistros, std::vector<std::string>{"Ubuntu"});
         EXPECT_EQ(s.MemoryMiB, 8192);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one case's edits out of the next.
    Settings s = normalRecord();
    c.record(s);
    GroupedSettings g = convertToGroupedSettings(s, kHost);
    c.form(g);
    ASSERT_FALSE(overrideWithGroupedSettings(s, g, removeProxyCredentials));
    c.check(s);
  }
}

TEST(OverrideWithGroupedSettings, Failures) {
  Settings s = normalRecord();
  GroupedSettings g = convertToGroupedSettings(s, kHost);
  // The JSON breaks off inside a literal, so parsing must fail.
  g.Vm.Daemon.Value = R"({"debug": tr)";
  base::Error err = overrideWithGroupedSettings(s, g, removeProxyCredentials);
  ASSERT_TRUE(err);
  // Only the prefix is checked, since the rest is the parser's own wording.
  EXPECT_TRUE(base::HasPrefix(err.Message(), "unmarshalling daemon config: ")) << err.Message();

  // Converting again brings back valid configuration text, leaving the proxy address as the only
  // bad member.
  g = convertToGroupedSettings(s, kHost);
  g.Vm.Proxy.Https.Value = "http://bad host:80";
  err = overrideWithGroupedSettings(s, g, removeProxyCredentials);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "parsing proxy URL");
}

}  // namespace
}  // namespace norvak::corehost::app
