#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "common/cmd/corehost/internal/engines/sealcell/sealcell.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/store_test.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::settings {
namespace {

using testing::TestHost;
using testing::Started;
using testing::Json;

// One expected row, written out separately from the table in schema.cpp so that an accidental edit
// there makes a test fail. A deliberate change to a key, type or default has to be made in both
// places.
struct ExpectedKey {
  std::string_view key;
  ValueType type;
  // Holds the value after the host has been consulted, so it can be set where the schema's own
  // text is null: MemoryMiB is null there and 2048 here. Null here means that the store has no
  // entry for the key, not that the entry holds a JSON null.
  const char* default_json;  // null: no default
};

// Every key of the schema in order, with its type and its default on the test host.
const ExpectedKey kExpected[] = {
    {"SettingsVersion", ValueType::Int, R"(42)"},
    {"AutoStart", ValueType::Bool, R"(false)"},
    {"ActiveOrganizationName", ValueType::String, R"("")"},
    {"UseCredentialHelper", ValueType::Bool, R"(true)"},
    {"CredentialHelper", ValueType::String, R"("norvak-credential-wincred.exe")"},
    {"UpdateAvailableTime", ValueType::Int64, R"(0)"},
    {"UpdateInstallTime", ValueType::Int64, R"(0)"},
    {"DisableUpdate", ValueType::Bool, R"(false)"},
    {"OpenUIOnStartupDisabled", ValueType::Bool, R"(false)"},
    {"AnalyticsEnabled", ValueType::Bool, R"(true)"},
    {"DisplayedOnboarding", ValueType::Bool, R"(false)"},
    {"DisableHardwareAcceleration", ValueType::Bool, R"(false)"},
    {"DisplayRestartDialog", ValueType::Bool, R"(true)"},
    {"DisplayedElectronPopup", ValueType::StringList, R"([])"},
    {"LatestBannerKey", ValueType::String, R"("")"},
    {"AcceptCanaryUpdates", ValueType::Bool, R"(false)"},
    {"UseNightlyBuildUpdates", ValueType::Bool, R"(false)"},
    {"AutoDownloadUpdates", ValueType::Bool, R"(false)"},
    {"LastLoginDate", ValueType::Int64, R"(0)"},
    {"ThemeSource", ValueType::String, R"("system")"},
    {"ContainerTerminal", ValueType::String, R"("integrated")"},
    {"AllowExperimentalFeatures", ValueType::Bool, R"(true)"},
    {"AllowBetaFeatures", ValueType::Bool, R"(true)"},
    {"EnableSegmentDebug", ValueType::Bool, R"(false)"},
    {"UseResourceSaver", ValueType::Bool, R"(true)"},
    {"AutoPauseTimeoutSeconds", ValueType::Int, R"(300)"},
    {"AutoPauseTimedActivitySeconds", ValueType::Int, R"(30)"},
    {"NorvakDebugDefaultEnabled", ValueType::Bool, R"(false)"},
    {"DesktopTerminalEnabled", ValueType::Bool, R"(false)"},
    {"TerminalFontFamily", ValueType::String, R"("")"},
    {"TerminalFontSize", ValueType::Int, R"(0)"},
    {"DogfoodFeatureFlagsEnabled", ValueType::Bool, R"(false)"},
    {"DataFolder", ValueType::String, R"("/vm/data")"},
    {"MemoryMiB", ValueType::Int, R"(2048)"},
    {"SwapMiB", ValueType::Int, R"(1024)"},
    {"Cpus", ValueType::Int, R"(6)"},
    {"DiskSizeMiB", ValueType::Int, R"(1048576)"},
    {"DiskTRIM", ValueType::Bool, R"(true)"},
    {"TunnelryCIDR", ValueType::String, R"("192.168.65.0/24")"},
    {"SocksProxyPort", ValueType::Int, R"(0)"},
    {"KernelForUDP", ValueType::Bool, R"(false)"},
    {"ProxyHTTPMode", ValueType::String, R"("system")"},
    {"OverrideProxyHTTP", ValueType::String, R"("")"},
    {"OverrideProxyHTTPS", ValueType::String, R"("")"},
    {"OverrideProxyTCP", ValueType::String, R"("")"},
    {"OverrideProxyExclude", ValueType::String, R"("")"},
    {"OverrideProxyPAC", ValueType::String, R"("")"},
    {"ProxyEnableKerberosNTLM", ValueType::Bool, R"(false)"},
    {"ContainersProxyHTTPMode", ValueType::String, R"("")"},
    {"ContainersOverrideProxyHTTP", ValueType::String, R"("")"},
    {"ContainersOverrideProxyHTTPS", ValueType::String, R"("")"},
    {"ContainersOverrideProxyTCP", ValueType::String, R"("")"},
    {"ContainersOverrideProxyExclude", ValueType::String, R"("")"},
    {"ContainersOverrideProxyPAC", ValueType::String, R"("")"},
    {"ContainersOverrideProxyTransparentPorts", ValueType::String, R"("80,443")"},
    {"OverrideWindowsNorvakdPort", ValueType::Int, R"(-1)"},
    {"ProxyLocalhostPort", ValueType::Int, R"(0)"},
    {"FilesharingDirectories", ValueType::StringList, R"([])"},
    {"SynchronizedDirectories", ValueType::StringList, R"([])"},
    {"HostNetworkingEnabled", ValueType::Bool, R"(false)"},
    {"IPv6Only", ValueType::Bool, R"(false)"},
    {"IPv4Only", ValueType::Bool, R"(false)"},
    {"ComposeAutoFileShares", ValueType::Bool, nullptr},
    {"KubernetesEnabled", ValueType::Bool, R"(false)"},
    {"KubernetesMode", ValueType::String, R"("kubeadm")"},
    {"ShowKubernetesSystemContainers", ValueType::Bool, R"(false)"},
    {"KubernetesImagesRepository", ValueType::String, R"("")"},
    {"KubernetesNodesCount", ValueType::Int, R"(0)"},
    {"KubernetesNodesVersion", ValueType::String, R"("1.31.1")"},
    {"KubernetesDashboardEnabled", ValueType::Bool, R"(false)"},
    {"UseLibkrun", ValueType::Bool, nullptr},
    {"UseVirtualizationFramework", ValueType::Bool, nullptr},
    {"UseVirtualizationFrameworkVirtioFS", ValueType::Bool, R"(false)"},
    {"UseVirtualizationFrameworkRosetta", ValueType::Bool, nullptr},
    {"UseGrpcfuse", ValueType::Bool, R"(true)"},
    {"NetworkType", ValueType::String, R"("usernet")"},
    {"UseTunnelry", ValueType::Bool, R"(true)"},
    {"TunnelryMaxPortIdleTime", ValueType::Int, R"(300)"},
    {"TunnelryTransparentProxy", ValueType::Bool, R"(true)"},
    {"UseWindowsContainers", ValueType::Bool, R"(false)"},
    {"WslEngineEnabled", ValueType::Bool, R"(true)"},
    {"WslEnableGrpcfuse", ValueType::Bool, R"(false)"},
    {"RunWinServiceInWslMode", ValueType::Bool, R"(false)"},
    {"CustomWslDistroDir", ValueType::String, R"("C:\\Users\\name\\AppData\\Local\\wsl")"},
    {"DeprecatedCgroupv1", ValueType::Bool, R"(false)"},
    {"UseContainerdSnapshotter", ValueType::Bool, R"(false)"},
    {"LastContainerdSnapshotterEnable", ValueType::Int64, nullptr},
    {"DefaultSnapshotter", ValueType::String, R"("overlayfs")"},
    {"EnableWasmShims", ValueType::Bool, R"(false)"},
    {"LifecycleTimeoutSeconds", ValueType::Int, R"(600)"},
    {"ExposeNorvakAPIOnTCP2375", ValueType::Bool, R"(false)"},
    {"ContainerIsolation", ValueType::Bool, R"(false)"},
    {"SealcellNorvakSocketImgList", ValueType::StringList, R"([])"},
    {"SealcellNorvakSocketAllowDerivedImages", ValueType::Bool, R"(true)"},
    {"SealcellNorvakSocketCmdListType", ValueType::String, R"("deny")"},
    {"SealcellNorvakSocketCmdList", ValueType::StringList, R"([])"},
    {"ShowInstallScreen", ValueType::Bool, R"(true)"},
    {"WslInstallMode", ValueType::String, R"("installLatestWsl")"},
    {"WslUpdateRequired", ValueType::Bool, R"(false)"},
    {"BlockNorvakLoad", ValueType::Bool, R"(false)"},
    {"DevEnvironmentsEnabled", ValueType::Bool, R"(false)"},
    {"TranslumeEnabled", ValueType::Bool, nullptr},
    {"DisableModulesUpdate", ValueType::Bool, nullptr},
    {"ModulesUpdateDisabled", ValueType::Bool, nullptr},
    {"installType", ValueType::String, R"("exe")"},
    {"ExtensionsEnabled", ValueType::Bool, R"(true)"},
    {"OnlyMarketplaceExtensions", ValueType::Bool, R"(true)"},
    {"ShowExtensionsSystemContainers", ValueType::Bool, R"(false)"},
    {"ExtensionsPrivateMarketplace", ValueType::Bool, R"(false)"},
    {"ExtensionsPrivateMarketplaceAdminContactURL", ValueType::String, R"("")"},
    {"SbomIndexing", ValueType::Bool, R"(true)"},
    {"UseBackgroundIndexing", ValueType::Bool, R"(false)"},
    {"LookwardOsNotificationsEnabled", ValueType::Bool, R"(false)"},
    {"LookwardNotificationPopupsEnabled", ValueType::Bool, R"(true)"},
    {"NorvakBinInstallPath", ValueType::String, R"("system")"},
    {"EnableDefaultNorvakSocket", ValueType::Bool, R"(true)"},
    {"EnableIntegrityCheck", ValueType::Bool, R"(true)"},
    {"UpdateHostsFile", ValueType::Bool, R"(false)"},
    {"RequireCorvane", ValueType::Bool, R"(true)"},
    {"NorvakAppLaunchPath", ValueType::String, nullptr},
    {"BackupData", ValueType::Bool, R"(false)"},
    {"DiskFlush", ValueType::String, R"("os")"},
    {"DiskStats", ValueType::String, R"("")"},
    {"TunnelryMTU", ValueType::Int, R"(1500)"},
    {"TunnelryAllowedBindAddresses", ValueType::String, R"("0.0.0.0")"},
    {"TunnelryMaxConnections", ValueType::Int, R"(2000)"},
    {"IntegratedWslDistros", ValueType::StringList, R"([])"},
    {"EnableIntegrationWithDefaultWslDistro", ValueType::Bool, R"(true)"},
    {"SkipUpdateToWSLPrompt", ValueType::Bool, R"(false)"},
    {"SkipWSLMountPerfWarning", ValueType::Bool, R"(false)"},
    {"WslDiskCompactionThresholdGb", ValueType::Int, R"(16)"},
    {"DisplaySwitchWinLinContainers", ValueType::Bool, R"(false)"},
    {"Displayed18362Deprecation", ValueType::Bool, R"(false)"},
    {"ShowGeneralNotifications", ValueType::Bool, R"(true)"},
    {"ShowSurveyNotifications", ValueType::Bool, R"(true)"},
    {"ShowAnnouncementNotifications", ValueType::Bool, R"(true)"},
    {"ShowPromotionalNotifications", ValueType::Bool, R"(true)"},
    {"linuxNorvakdConfiguration", ValueType::Map, R"({"builder":{"gc":{"defaultKeepStorage":"20GB","enabled":true}},"experimental":false})"},
    {"windowsNorvakdConfiguration", ValueType::Map, R"({"experimental":false})"},
    {"EnableComposeV1Alias", ValueType::Bool, R"(true)"},
    {"EnableCLIHints", ValueType::Bool, R"(true)"},
    {"WslPreconditionMessage", ValueType::String, nullptr},
    {"alwaysRunService", ValueType::Bool, R"(false)"},
    {"windowsContainersDefaultDataRoot", ValueType::String, nullptr},
    {"hypervDefaultDataRoot", ValueType::String, nullptr},
    {"wslDefaultDataRoot", ValueType::String, nullptr},
    {"noWindowsContainers", ValueType::Bool, R"(false)"},
    {"allowedOrganisations", ValueType::StringList, nullptr},
    {"mustLogIn", ValueType::Bool, nullptr},
    {"logged", ValueType::Bool, nullptr},
    {"accessToken", ValueType::String, R"("")"},
    {"isSealcellSupportedOnHost", ValueType::Bool, R"(true)"},
    {"hasAdminOptions", ValueType::Bool, R"(false)"},
    {"adminOptionKeys", ValueType::StringList, R"([])"},
    {"organisations", ValueType::StringList, R"([])"},
    {"addHostNorvakInternalRegistry", ValueType::Bool, R"(false)"},
    {"kubernetesRunning", ValueType::Bool, R"(false)"},
    {"stage", ValueType::Bool, R"(false)"},
    {"NorvakDesktopServerURL", ValueType::String, R"("")"},
    {"userEmail", ValueType::String, R"("")"},
    {"EnableNorvakAI", ValueType::Bool, R"(false)"},
    {"EnableInference", ValueType::Bool, R"(true)"},
    {"EnableInferenceTCP", ValueType::Bool, R"(false)"},
    {"EnableInferenceTCPPort", ValueType::Int, R"(12434)"},
};

// Walks both tables by position, so a key that has moved fails just as a renamed one does.
TEST(SchemaTest, KeysTypesAndDefaults) {
  std::span<const KeyInfo> schema = Schema();
  // This has to stop the test on a mismatch, because the loop below uses positions from schema to
  // index kExpected and would read past its end if the schema were longer.
  ASSERT_EQ(schema.size(), std::size(kExpected));
  std::unique_ptr<SettingsStore> store = Started();
  for (size_t i = 0; i < schema.size(); ++i) {
    const ExpectedKey& want = kExpected[i];
    // Adds the key's name to any failure inside the loop, which otherwise would show only values
    // with no hint of the row.
    SCOPED_TRACE(std::string(want.key));
    EXPECT_EQ(schema[i].Key, want.key);
    EXPECT_EQ(schema[i].Type, want.type);
    const setting* s = store->Find(want.key);
    // Keys without a default must be absent from a new store. The continue also keeps the null
    // pointer away from the member checks below.
    if (!want.default_json) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Type(), want.type);
    // Both sides are compared as values rather than as text, so the spacing of the expected JSON
    // does not matter.
    EXPECT_EQ(s->Value, Json(want.default_json));
    // Value and default agree because nothing has been overridden yet; the "defaults" source
    // checked next says the same.
    EXPECT_EQ(s->DefaultValue, Json(want.default_json));
    EXPECT_EQ(s->Source, "defaults");
    EXPECT_FALSE(s->Description.empty());
    EXPECT_FALSE(s->Locked);
    EXPECT_FALSE(s->AllowedValues.has_value());
    // The comparison yields the expected flag for each row: true for installType and false for the
    // others. This holds for the host used here; on Windows Home more settings refuse changes.
    EXPECT_EQ(s->Readonly, want.key == "installType");
    // Tests only whether a filter is set, and expects one for FilesharingDirectories alone. What
    // the filter accepts is not checked.
    EXPECT_EQ(static_cast<bool>(s->AllowedValuesFilter), want.key == "FilesharingDirectories");
  }
  // The map must cover the whole schema, including keys for which the store holds no entry yet.
  // ComposeAutoFileShares shows this: Find gives null for it above, yet its type is listed here.
  std::map<std::string, ValueType> allowed = store->GetAllowedSettingsMap();
  EXPECT_EQ(allowed.size(), std::size(kExpected));
  EXPECT_EQ(allowed.at("ComposeAutoFileShares"), ValueType::Bool);
}

// Covers both lookup ways of KeyIndex, the hash map for ASCII names and the folding scan for the
// rest, and then an Override that uses another letter case.
TEST(SchemaTest, KeysMatchWithoutCase) {
  // Must hold before the next line, which dereferences the result of the same lookup.
  ASSERT_TRUE(FindKey("enableclihints").has_value());
  EXPECT_EQ(FindKey("enableclihints")->Key, "EnableCLIHints");
  EXPECT_FALSE(FindKey("NoSuchKey").has_value());
  // The empty name matches nothing rather than the first key.
  EXPECT_FALSE(FindKey("").has_value());
  // Letters outside ASCII that fold onto a key's letters match as well (the long s onto "s").
  ASSERT_TRUE(FindKey("\u017FettingsVersion").has_value());
  EXPECT_EQ(FindKey("\u017FettingsVersion")->Key, "SettingsVersion");
  // With its last letter missing the name must not match, so folding compares whole names and
  // accepts no prefix.
  EXPECT_FALSE(FindKey("\u017FettingsVersio").has_value());
  std::unique_ptr<SettingsStore> store = Started();
  auto [changed, err] = store->Override({{"ENABLECLIHINTS", Any(false)}}, "test");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  // The value given under the upper-case name is found under the schema's spelling, so the
  // override reached the existing entry.
  EXPECT_EQ(store->Find("EnableCLIHints")->Value, false);
}

// Starts one store with true and one with false and sends both an override of WslEngineEnabled, so
// the difference in outcome comes from the host and not from the key.
TEST(SchemaTest, WindowsHomeDefaultsAreReadOnly) {
  std::unique_ptr<SettingsStore> home = Started(true);
  EXPECT_EQ(home->Find("noWindowsContainers")->Value, true);
  EXPECT_EQ(home->Find("WslPreconditionMessage")->Value, "Windows Home can only run the WSL 2 backend");
  auto [changed, err] =
      home->Override({{"WslEngineEnabled", Any(false)}, {"noWindowsContainers", Any(false)}}, "admin-settings.json");
  // An attempt to change a read-only setting is dropped quietly: no change and no error. This
  // differs from a locked setting, which does report an error.
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err);
  EXPECT_EQ(home->Find("WslEngineEnabled")->Value, true);
  // The source staying at "defaults" shows that the ignored override left no trace on the entry,
  // not even the name of who tried.
  EXPECT_EQ(home->Find("WslEngineEnabled")->Source, "defaults");
  EXPECT_EQ(home->Find("noWindowsContainers")->Value, true);

  std::unique_ptr<SettingsStore> pro = Started(false);
  auto [pro_changed, pro_err] = pro->Override({{"WslEngineEnabled", Any(false)}}, "user");
  // The same false is accepted here, so WslEngineEnabled is not read-only everywhere.
  EXPECT_TRUE(pro_changed);
  EXPECT_FALSE(pro_err);
}

// Startup data is applied when the store is built, and a later Initialize puts some settings back
// to the host's values. MemoryMiB goes from 4096 back to 2048, while AutoStart keeps the true it
// was given.
TEST(SchemaTest, InitializeResetsItsMembers) {
  Data startup = {{"MemoryMiB", Any(4096)}, {"AutoStart", Any(true)}};
  bool asked_wsl = true;
  HostInfo host = TestHost();
  // The lambda writes to a local by reference. That local is declared before the store and so
  // outlives it, which keeps the reference valid for any call the store makes.
  host.IsolationSupported = [&](bool wsl) -> base::Result<bool> {
    asked_wsl = wsl;
    return true;
  };
  std::unique_ptr<SettingsStore> store = New(&startup, host);
  // Shows that the startup value really was in place. Without this check the 2048 below could also
  // mean that it had never been applied.
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 4096);
  EXPECT_EQ(store->Find("AutoStart")->Source, "startupSettings");
  EXPECT_FALSE(store->Initialize());
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
  // The source is reset together with the value, so the entry no longer claims to come from the
  // startup settings.
  EXPECT_EQ(store->Find("MemoryMiB")->Source, "defaults");
  EXPECT_EQ(store->Find("AutoStart")->Value, true);
  EXPECT_TRUE(asked_wsl);
}

// Makes two host calls fail at once. Initialize has to carry on after the first, report both and
// still fill in what does not depend on them.
TEST(SchemaTest, InitializeJoinsFailuresAndStillSetsMembers) {
  HostInfo host = TestHost();
  host.VMDir = []() -> base::Result<std::string> { return base::Error::New("unable to get 'ProgramData'"); };
  host.IsolationSupported = [](bool) -> base::Result<bool> { return base::Error::New("no wsl"); };
  std::unique_ptr<SettingsStore> store = New(nullptr, host);
  base::Error err = store->Initialize();
  // The messages are joined by a newline in the order data folder, then isolation check, each with
  // its own prefix. Swapping those steps in Initialize would break this comparison.
  EXPECT_EQ(err.Message(),
            "getting default data folder: unable to get 'ProgramData'\n"
            "checking if SEALCELL is supported on the host: no wsl");
  // A check that fails counts as not supported, so readers find a plain false rather than a
  // missing entry.
  EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->Value, false);
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
  // Only the presence of the entry is required here; its value after the failure is left open.
  ASSERT_NE(store->Find("DataFolder"), nullptr);
}

TEST(SchemaTest, CurrentHostReadsTheMachine) {
  // Must be a writable array, because mkdtemp replaces the X characters in place with the name it
  // has chosen.
  char tmpl[] = "/tmp/settings-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Saved so that the working directory can be put back at the end, as later tests in the same
  // process share it.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The root is set before Init so that the paths asked for below lead into the temporary
  // directory.
  paths::SetIntegrationTestsRoot(root);
  paths::Init(paths::ModeIntegrationTests);
  // Taken before the admin file exists. Together with the second call below it shows that the flag
  // follows the file's presence and is read afresh each time.
  EXPECT_FALSE(CurrentHost(false).HasAdminOptions);
  const std::string admin = paths::ProgramData("NorvakDesktop").value();
  std::filesystem::create_directories(admin);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before CurrentHost looks for it.
  std::ofstream(admin + "/admin-settings.json") << "{}";
  HostInfo host = CurrentHost(false);
  EXPECT_TRUE(host.HasAdminOptions);
  EXPECT_GT(host.Cpus, 0);
  EXPECT_EQ(host.CustomWslDistroDir, paths::Join(paths::LocalAppData().value(), "wsl"));
  // With the WSL engine off the isolation check answers true without asking WSL.
  std::unique_ptr<SettingsStore> store = New(nullptr, host);
  ASSERT_FALSE(store->Override({{"WslEngineEnabled", Any(false)}}, "user").second);
  EXPECT_FALSE(store->Initialize());
  EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->Value, true);
  // Compares with the path function itself rather than a fixed text, since the temporary root has
  // a different name on each run.
  EXPECT_EQ(store->Find("DataFolder")->Value, paths::VMDir().value());
  paths::testing::Reset();
  // The working directory is restored before the tree is deleted, so the process is not left
  // standing in a directory that is gone.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(root);
}

// With the WSL engine on, the host's facts ask the installed WSL (here the stand-in) whether it is
// recent enough for container isolation.
TEST(SchemaTest, CurrentHostAsksTheInstalledWslForIsolation) {
  wsl::testing::ScopedStandIn standIn{"/tmp/norvak-settings-sealcell-", NORVAK_WSL_PATH};
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::create_directories(standIn.dir() + "/root");
  paths::SetIntegrationTestsRoot(standIn.dir() + "/root");
  paths::Init(paths::ModeIntegrationTests);
  struct Case {
    std::string version, kernel;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{{"2.0.14.0", "5.15.133.1-microsoft-standard-WSL2", true},
                                         {"1.1.2.0", "5.15.133.1-microsoft-standard-WSL2", false},
                                         {"2.0.14.0", "5.10.102.1-microsoft-standard-WSL2", false}}) {
    SCOPED_TRACE(c.version + " " + c.kernel);
    // The cached answer has to go before each row, or the result of the previous versions could be
    // returned for the new ones.
    engines::sealcell::testing::ResetCache();
    // Opening the stream this way empties the file first, so nothing of the previous row's version
    // remains.
    std::ofstream(standIn.dir() + "/wsl/wsl-version") << c.version;
    std::ofstream(standIn.dir() + "/wsl/kernel-version") << c.kernel;
    std::unique_ptr<SettingsStore> store = New(nullptr, CurrentHost(false));
    // Turned on explicitly so that the isolation check really asks WSL; with the engine off it
    // answers true without asking.
    ASSERT_FALSE(store->Override({{"WslEngineEnabled", Any(true)}}, "user").second);
    // A WSL that is too old is a normal answer and not a failure, so no error is expected even in
    // the rows where support is false.
    EXPECT_FALSE(store->Initialize());
    EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->Value, c.supported);
    // The host's answer becomes the default as well as the value, so the entry does not look
    // changed by a user.
    EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->DefaultValue, c.supported);
  }
  // Clears the answer of the last row, which is false, so that it cannot leak into later tests in
  // this process.
  engines::sealcell::testing::ResetCache();
  paths::testing::Reset();
  std::filesystem::current_path(cwd);
}

// A map setting's value and default are separate: merging into the value leaves the default.
TEST(SchemaTest, MapValueAndDefaultNeverShareStorage) {
  std::unique_ptr<SettingsStore> store = Started();
  // Kept as an object of its own, not a reference, so the comparison after the override is made
  // against the earlier state.
  const Any linux_default = store->Find("linuxNorvakdConfiguration")->DefaultValue;
  const Any windows_default = store->Find("windowsNorvakdConfiguration")->DefaultValue;
  // Sets a different key on purpose: turning on the internal registry also adds
  // "insecure-registries" to the Linux daemon map, which is the merge that could spill into the
  // default.
  auto [changed, err] = store->Override({{"addHostNorvakInternalRegistry", Any(true)}}, "user");
  ASSERT_TRUE(changed);
  ASSERT_FALSE(err);
  const setting* linux = store->Find("linuxNorvakdConfiguration");
  // Proves that the merge took place. Without it the unchanged default below would prove nothing.
  EXPECT_TRUE(linux->Value.contains("insecure-registries"));
  EXPECT_EQ(linux->DefaultValue, linux_default);
  EXPECT_EQ(store->Find("windowsNorvakdConfiguration")->DefaultValue, windows_default);
  // A fresh content starts from the untouched literal default too.
  EXPECT_EQ(Started()->Find("linuxNorvakdConfiguration")->Value, linux_default);
}

}  // namespace
}  // namespace norvak::corehost::settings
