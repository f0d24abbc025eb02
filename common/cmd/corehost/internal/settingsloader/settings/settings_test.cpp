/*
 * Unit tests for a settings store that goes from host facts to defaults, and from override data to
 * stored values and derived values. Most tests build a store through one helper on a fixed host,
 * feed it keyed data with a source name, then look settings up again and compare value, default,
 * source and lock. The early tests pin the schema and its defaults, later ones a single setting on
 * its own, then reads and writes through records, derived values, error joining and path
 * filtering. Two tests use the real host probe, so they change process-wide path state, a cache or
 * the working directory and must undo that before they end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json_any.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/engines/sealcell/sealcell.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::settings {
namespace {

using backend::app::LockableBool;
using backend::app::LockableStringArray;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A fixed, non-Home host: every host-dependent default is known.
HostInfo TestHost(bool home = false) {
  HostInfo host;
  host.IsWindowsHome = home;
  // This number has to agree with the "Cpus" row of the expected table; the same holds for the
  // distro folder, the install type and the data folder set here.
  host.Cpus = 6;
  host.CustomWslDistroDir = "C:\\Users\\name\\AppData\\Local\\wsl";
  host.InstallType = "exe";
  host.VMDir = []() -> base::Result<std::string> { return std::string("/vm/data"); };
  // Answers with its own argument, so isSealcellSupportedOnHost ends up true exactly when the
  // store passes true for WSL. The expected table relies on that: WslEngineEnabled defaults to
  // true there, and so does the isolation result.
  host.IsolationSupported = [](bool wsl) -> base::Result<bool> { return wsl; };
  return host;
}

// Gives a store with no startup data whose Initialize has already run without an error. Tests that
// need startup data, a failing host, or an override before Initialize call New themselves instead.
std::unique_ptr<SettingsStore> Started(bool home = false) {
  std::unique_ptr<SettingsStore> store = New(nullptr, TestHost(home));
  EXPECT_FALSE(store->Initialize());
  return store;
}

// Parses expected values from JSON text so that they compare by content; the order of keys in an
// object literal therefore does not matter.
Any Json(std::string_view text) { return Any::parse(text); }

// One row of the table below. Rows are matched to the schema by position, so a new schema key
// needs its row at the same index, not merely somewhere in the table.
struct ExpectedKey {
  std::string_view key;
  ValueType type;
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

TEST(SchemaTest, KeysTypesAndDefaults) {
  std::span<const KeyInfo> schema = Schema();
  // Must be an ASSERT: the loop indexes kExpected with the schema's index, so a longer schema
  // would read past the end of the table.
  ASSERT_EQ(schema.size(), std::size(kExpected));
  std::unique_ptr<SettingsStore> store = Started();
  for (size_t i = 0; i < schema.size(); ++i) {
    const ExpectedKey& want = kExpected[i];
    SCOPED_TRACE(std::string(want.key));
    EXPECT_EQ(schema[i].Key, want.key);
    EXPECT_EQ(schema[i].Type, want.type);
    const setting* s = store->Find(want.key);
    // A key without a default is known to the schema but has no entry in a fresh store, so Find
    // returns null. That differs from an empty default such as "" or [], which does have an entry.
    if (!want.default_json) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Type(), want.type);
    // Value and default are checked separately against the same text, because on a fresh store
    // nothing has yet moved one away from the other.
    EXPECT_EQ(s->Value, Json(want.default_json));
    EXPECT_EQ(s->DefaultValue, Json(want.default_json));
    EXPECT_EQ(s->Source, "defaults");
    EXPECT_FALSE(s->Description.empty());
    EXPECT_FALSE(s->Locked);
    EXPECT_FALSE(s->AllowedValues.has_value());
    // On this non-Home host installType is the one read-only key. A Home host makes further keys
    // read-only, which WindowsHomeDefaultsAreReadOnly covers.
    EXPECT_EQ(s->Readonly, want.key == "installType");
    // The filter is a callable, so its presence is tested by converting it to bool; the shared
    // folder list is the one key that carries one.
    EXPECT_EQ(static_cast<bool>(s->AllowedValuesFilter), want.key == "FilesharingDirectories");
  }
  // This map is built from the schema rather than from the stored entries: it also holds keys that
  // have no default, such as ComposeAutoFileShares, for which Find returned null above.
  std::map<std::string, ValueType> allowed = store->GetAllowedSettingsMap();
  EXPECT_EQ(allowed.size(), std::size(kExpected));
  EXPECT_EQ(allowed.at("ComposeAutoFileShares"), ValueType::Bool);
}

TEST(SchemaTest, KeysMatchWithoutCase) {
  ASSERT_TRUE(FindKey("enableclihints").has_value());
  // The result carries the schema's own spelling, not the caller's, so callers can use it as the
  // canonical key.
  EXPECT_EQ(FindKey("enableclihints")->Key, "EnableCLIHints");
  EXPECT_FALSE(FindKey("NoSuchKey").has_value());
  EXPECT_FALSE(FindKey("").has_value());
  // Letters outside ASCII that fold onto a key's letters match as well (the long s onto "s").
  ASSERT_TRUE(FindKey("\u017FettingsVersion").has_value());
  EXPECT_EQ(FindKey("\u017FettingsVersion")->Key, "SettingsVersion");
  // In UTF-8 the long s takes two bytes, so this text is 15 bytes long, just like
  // "SettingsVersion", yet it lacks the final letter. A match that compared byte lengths or
  // stopped at the shorter text would get this wrong.
  EXPECT_FALSE(FindKey("\u017FettingsVersio").has_value());
  std::unique_ptr<SettingsStore> store = Started();
  // Override returns a pair: whether some value changed, and the joined errors. The lookup without
  // case applies to override keys too, and the entry stays stored under its schema spelling.
  auto [changed, err] = store->Override({{"ENABLECLIHINTS", Any(false)}}, "test");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  EXPECT_EQ(store->Find("EnableCLIHints")->Value, false);
}

// On a Home host the engine choice is fixed by read-only defaults. Overriding a read-only setting
// is not an error: it is silently skipped, and the source stays "defaults", even for an admin
// file.
TEST(SchemaTest, WindowsHomeDefaultsAreReadOnly) {
  std::unique_ptr<SettingsStore> home = Started(true);
  EXPECT_EQ(home->Find("noWindowsContainers")->Value, true);
  EXPECT_EQ(home->Find("WslPreconditionMessage")->Value, "Windows Home can only run the WSL 2 backend");
  auto [changed, err] =
      home->Override({{"WslEngineEnabled", Any(false)}, {"noWindowsContainers", Any(false)}}, "admin-settings.json");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err);
  EXPECT_EQ(home->Find("WslEngineEnabled")->Value, true);
  EXPECT_EQ(home->Find("WslEngineEnabled")->Source, "defaults");
  EXPECT_EQ(home->Find("noWindowsContainers")->Value, true);

  // The same override on a non-Home host takes effect, which shows that the refusal above comes
  // from the host and not from the key.
  std::unique_ptr<SettingsStore> pro = Started(false);
  auto [pro_changed, pro_err] = pro->Override({{"WslEngineEnabled", Any(false)}}, "user");
  EXPECT_TRUE(pro_changed);
  EXPECT_FALSE(pro_err);
}

// Startup data is applied by New under the source "startupSettings". Initialize then writes its
// own members again: MemoryMiB goes from 4096 back to 2048, while AutoStart keeps true. A value
// for a member that Initialize owns therefore has to be overridden after Initialize to survive it.
TEST(SchemaTest, InitializeResetsItsMembers) {
  Data startup = {{"MemoryMiB", Any(4096)}, {"AutoStart", Any(true)}};
  bool asked_wsl = true;
  HostInfo host = TestHost();
  // Captures by reference to record which flag the store passes. WslEngineEnabled is on by
  // default, so true is expected.
  host.IsolationSupported = [&](bool wsl) -> base::Result<bool> {
    asked_wsl = wsl;
    return true;
  };
  std::unique_ptr<SettingsStore> store = New(&startup, host);
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 4096);
  EXPECT_EQ(store->Find("AutoStart")->Source, "startupSettings");
  EXPECT_FALSE(store->Initialize());
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
  EXPECT_EQ(store->Find("MemoryMiB")->Source, "defaults");
  EXPECT_EQ(store->Find("AutoStart")->Value, true);
  EXPECT_TRUE(asked_wsl);
}

// A failing host fact does not stop Initialize. It collects the errors, goes on with the remaining
// members and returns everything at the end, so a caller may get an error and still hold a usable
// store.
TEST(SchemaTest, InitializeJoinsFailuresAndStillSetsMembers) {
  HostInfo host = TestHost();
  host.VMDir = []() -> base::Result<std::string> { return base::Error::New("unable to get 'ProgramData'"); };
  host.IsolationSupported = [](bool) -> base::Result<bool> { return base::Error::New("no wsl"); };
  std::unique_ptr<SettingsStore> store = New(nullptr, host);
  base::Error err = store->Initialize();
  // The whole text is compared, which fixes the order of the failures, data folder before
  // isolation check, and the newline that joins them.
  EXPECT_EQ(err.Message(),
            "getting default data folder: unable to get 'ProgramData'\n"
            "checking if SEALCELL is supported on the host: no wsl");
  // When the check fails the host counts as not supported, rather than the entry being left out.
  EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->Value, false);
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
  // The entry exists even though its folder could not be determined; just its presence is required
  // here.
  ASSERT_NE(store->Find("DataFolder"), nullptr);
}

TEST(SchemaTest, CurrentHostReadsTheMachine) {
  // mkdtemp writes the generated name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/settings-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Saved up front so it can be restored at the end, whatever happens to the working directory in
  // between.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The root is set before Init so that the integration-test mode resolves the machine's folders
  // below the temporary directory instead of the real ones.
  paths::SetIntegrationTestsRoot(root);
  paths::Init(paths::ModeIntegrationTests);
  // Probed once before the admin file exists and once after. The second call has to see the new
  // file, so CurrentHost must look at the disk on each call.
  EXPECT_FALSE(CurrentHost(false).HasAdminOptions);
  const std::string admin = paths::ProgramData("NorvakDesktop").value();
  std::filesystem::create_directories(admin);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before CurrentHost looks for it. An empty JSON object is enough to count as admin options.
  std::ofstream(admin + "/admin-settings.json") << "{}";
  HostInfo host = CurrentHost(false);
  EXPECT_TRUE(host.HasAdminOptions);
  EXPECT_GT(host.Cpus, 0);
  EXPECT_EQ(host.CustomWslDistroDir, paths::Join(paths::LocalAppData().value(), "wsl"));
  // With the WSL engine off the isolation check answers true without asking WSL.
  std::unique_ptr<SettingsStore> store = New(nullptr, host);
  // The engine is switched off before Initialize because the isolation check made there depends on
  // this value. Initialize leaves the user's choice in place.
  store->Override({{"WslEngineEnabled", Any(false)}}, "user");
  EXPECT_FALSE(store->Initialize());
  EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->Value, true);
  EXPECT_EQ(store->Find("DataFolder")->Value, paths::VMDir().value());
  paths::testing::Reset();
  // Goes back before the tree is deleted, so that the process cannot be left standing in a removed
  // directory and break later tests.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(root);
}

// With the WSL engine on, the host's facts ask the installed WSL (here the stand-in) whether it is
// recent enough for container isolation.
TEST(SchemaTest, CurrentHostAsksTheInstalledWslForIsolation) {
  // The scoped object owns the temporary directory that the test writes its version files into, so
  // it has to outlive every store made in the loop.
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
    // The probe's answer is cached across calls. Without a reset for each case, the second and
    // third rows could see the first row's answer.
    engines::sealcell::testing::ResetCache();
    std::ofstream(standIn.dir() + "/wsl/wsl-version") << c.version;
    std::ofstream(standIn.dir() + "/wsl/kernel-version") << c.kernel;
    std::unique_ptr<SettingsStore> store = New(nullptr, CurrentHost(false));
    // Sets the engine explicitly, so the case does not depend on the default that CurrentHost
    // leads to.
    store->Override({{"WslEngineEnabled", Any(true)}}, "user");
    EXPECT_FALSE(store->Initialize());
    EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->Value, c.supported);
    // The probed result becomes the default as well as the value; support is a fact about the
    // host, not a deviation from a default.
    EXPECT_EQ(store->Find("isSealcellSupportedOnHost")->DefaultValue, c.supported);
  }
  // Clears the last case's answer, which was false, so that tests running later in this process do
  // not inherit it.
  engines::sealcell::testing::ResetCache();
  paths::testing::Reset();
  std::filesystem::current_path(cwd);
}

// A map setting's value and default are separate: merging into the value leaves the default.
TEST(SchemaTest, MapValueAndDefaultNeverShareStorage) {
  std::unique_ptr<SettingsStore> store = Started();
  // Kept as copies, not references, because the comparison below has to be against the state
  // before the override.
  const Any linux_default = store->Find("linuxNorvakdConfiguration")->DefaultValue;
  const Any windows_default = store->Find("windowsNorvakdConfiguration")->DefaultValue;
  // This switch makes the store merge registry entries into the engine configurations, which is
  // the in-place change that would leak into the default if the two shared storage.
  auto [changed, err] = store->Override({{"addHostNorvakInternalRegistry", Any(true)}}, "user");
  ASSERT_TRUE(changed);
  ASSERT_FALSE(err);
  const setting* linux = store->Find("linuxNorvakdConfiguration");
  EXPECT_TRUE(linux->Value.contains("insecure-registries"));
  EXPECT_EQ(linux->DefaultValue, linux_default);
  EXPECT_EQ(store->Find("windowsNorvakdConfiguration")->DefaultValue, windows_default);
  // A fresh content starts from the untouched literal default too.
  EXPECT_EQ(Started()->Find("linuxNorvakdConfiguration")->Value, linux_default);
}

// ---- setting -------------------------------------------------------------------------------

setting UserSet(ValueType t, Any value) {
  // Value and default start out equal and the source is "user". A test can then tell from the
  // result which of the three an override replaced.
  setting s(t);
  s.Value = value;
  s.DefaultValue = value;
  s.Source = "user";
  return s;
}

TEST(SettingTest, PlainValueForLockedSettingIsRefused) {
  setting s = UserSet(ValueType::Bool, false);
  s.Locked = true;
  // Starts as true on purpose: the refusal must actively set it to false, not just leave it alone.
  bool changed = true;
  base::Error err = s.Override(Any(true), "user", &changed);
  EXPECT_EQ(err.Message(), "setting is locked by admin");
  EXPECT_FALSE(changed);
  EXPECT_EQ(s.Value, false);
  EXPECT_EQ(s.Source, "user");
}

// Shows what a lock record does. The default and source follow the record, and the value follows
// it too if the record locks, if the setting was still at its default or had no source, or if
// allowed values come without a filter. An unlocked record without allowed values leaves a user's
// own value alone, and a read-only setting ignores the record altogether.
TEST(SettingTest, LockRecords) {
  struct Case {
    std::string name;
    std::string source;  // the setting's source before
    lockable rec;
    bool readonly;
    Any want_value;
    Any want_default;
    bool want_locked;
    std::string want_source;
  };
  // The two lists differ, so each expected value shows whose list won, and comparing with the
  // user's list tells whether a change must be reported.
  const Any user = Json(R"(["C:/u"])");
  const Any admin = Json(R"(["C:/a"])");
  const std::vector<Case> cases = {
      {"unlocked keeps the user's value", "user", {false, admin, std::nullopt}, false, user, admin, false, "admin"},
      {"unlocked replaces a default", "defaults", {false, admin, std::nullopt}, false, admin, admin, false, "admin"},
      {"unlocked replaces an empty source", "", {false, admin, std::nullopt}, false, admin, admin, false, "admin"},
      {"locked replaces the user's value", "user", {true, admin, std::nullopt}, false, admin, admin, true, "admin"},
      {"allowed values without filter take the record's value", "user", {false, admin, Json(R"(["C:/a"])")}, false,
       admin, admin, false, "admin"},
      {"read-only changes nothing", "user", {true, admin, std::nullopt}, true, user, user, false, "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setting s = UserSet(ValueType::StringList, user);
    s.Source = c.source;
    s.Readonly = c.readonly;
    bool changed = false;
    // A read-only setting reports no error either, so a caller cannot tell from the return value
    // that the record was ignored.
    EXPECT_FALSE(s.Override(c.rec, "admin", &changed));
    EXPECT_EQ(s.Value, c.want_value);
    EXPECT_EQ(s.DefaultValue, c.want_default);
    EXPECT_EQ(s.Locked, c.want_locked);
    EXPECT_EQ(s.Source, c.want_source);
    // The flag speaks for the value alone. In the first row the default moves to C:/a and the
    // source to "admin", but the value stays C:/u, so the flag is false.
    EXPECT_EQ(changed, c.want_value != user);
  }
}

TEST(SettingTest, LockRecordErrors) {
  setting s = UserSet(ValueType::String, "mine");
  // A string is given where a list of allowed values is required. The error arrives late, so a
  // caller that sees it must not assume the setting is unchanged.
  EXPECT_EQ(s.Override(lockable{true, "theirs", Any("x")}, "admin").Message(), "allowed values must be a slice");
  // The lock, default and value are applied before the check.
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.Value, "theirs");
  EXPECT_EQ(s.DefaultValue, "theirs");

  setting filtered = UserSet(ValueType::String, "mine");
  // A filter that refuses whatever it is given, to show how its error travels through both kinds
  // of override.
  filtered.AllowedValuesFilter = [](const std::optional<Any>&, const Any&) -> base::Result<Any> {
    return base::Error::New("not allowed");
  };
  EXPECT_EQ(filtered.Override(lockable{false, "theirs", Json(R"(["a"])")}, "admin").Message(), "not allowed");
  EXPECT_EQ(filtered.Value, "mine");
  // A plain value passes through the filter as well, not just a lock record. Its error is returned
  // as it is and the old value stays.
  EXPECT_EQ(filtered.Override(Any("other"), "user").Message(), "not allowed");
  EXPECT_EQ(filtered.Value, "mine");
}

// Writing an equal value still records who wrote it. PublicSettings depends on this, since it
// lists a setting that someone has set back to its default.
TEST(SettingTest, SameValueSetsSourceButNotChanged) {
  setting s = UserSet(ValueType::Int, 3);
  bool changed = true;
  EXPECT_FALSE(s.Override(Any(3), "provider", &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(s.Source, "provider");
}

TEST(SettingTest, AsLockable) {
  setting s = UserSet(ValueType::StringList, Json(R"(["d"])"));
  s.Value = Json(R"(["v"])");
  // The setting has no filter, so this record with allowed values puts its own value into both
  // value and default, overwriting the "d" set at the start.
  ASSERT_FALSE(s.Override(lockable{false, Json(R"(["v"])"), Json(R"(["a","b"])")}, "admin"));
  // Separates default from value again; otherwise the next line could not show that "DefaultValue"
  // selects the default.
  s.DefaultValue = Json(R"(["d"])");
  auto rec = std::get<LockableStringArray>(s.AsLockable("DefaultValue"));
  EXPECT_EQ(base::json::Marshal(rec).value(), R"({"allowedValues":["a","b"],"locked":false,"value":["d"]})");
  // Without allowed values the JSON leaves the field out instead of writing null or an empty list.
  // That matters because an empty list and no list are different inputs.
  setting plain = UserSet(ValueType::StringList, Json(R"(["x"])"));
  EXPECT_EQ(base::json::Marshal(std::get<LockableStringArray>(plain.AsLockable(""))).value(),
            R"({"locked":false,"value":["x"]})");
  setting b = UserSet(ValueType::Bool, true);
  EXPECT_EQ(std::get<LockableBool>(b.AsLockable("Value")), (LockableBool{false, true}));
  setting t = UserSet(ValueType::Int64, 5);
  // There is no lockable record for a 64-bit integer setting, and asking for one panics instead of
  // returning an error.
  EXPECT_THROW(t.AsLockable(""), base::Panic);
}

// In JSON a setting is its bare value, without source, default or lock. Reading is strict about
// type and leaves the value alone on failure: 1.5 is refused for an integer here, whereas the
// store's Override cuts 4.7 down to 4.
TEST(SettingTest, Json) {
  setting s = UserSet(ValueType::String, "");
  EXPECT_EQ(base::json::Marshal(s).value(), R"("")");
  EXPECT_TRUE(base::json::Unmarshal("true", s));
  EXPECT_EQ(s.Value, "");
  EXPECT_FALSE(base::json::Unmarshal(R"("x")", s));
  EXPECT_EQ(s.Value, "x");
  setting n = UserSet(ValueType::Int, 1);
  EXPECT_TRUE(base::json::Unmarshal("1.5", n));
  EXPECT_EQ(n.Value, 1);
}

// ---- content reads -------------------------------------------------------------------------

TEST(ContentTest, AsMapFiltersByKeyWithoutCase) {
  std::unique_ptr<SettingsStore> store = Started();
  // The filter may use any case, but the map's keys come back in schema spelling, which is why the
  // lookup below uses "MemoryMiB". A name that matches nothing gives an empty map, not an error.
  std::map<std::string, Any> m = store->AsMap({"memorymib"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("MemoryMiB"), 2048);
  EXPECT_THAT(store->AsMap({"nothing"}), IsEmpty());
  // The values are copies.
  m.at("MemoryMiB") = 1;
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
}

TEST(ContentTest, PublicSettings) {
  std::unique_ptr<SettingsStore> store = Started();
  std::map<std::string, Any> fresh = store->PublicSettings();
  // A fresh store exposes just these two, although both still hold their defaults. Other settings
  // appear once a source other than the defaults has set them.
  EXPECT_EQ(fresh, (std::map<std::string, Any>{{"AutoStart", false}, {"SettingsVersion", 42}}));
  // The token and the e-mail address are set by the user too, yet must stay out of the public map.
  // SwapMiB is given its default of 1024 to show that the source decides and not the value.
  store->Override({{"accessToken", Any("secret")},
                   {"userEmail", Any("a@b")},
                   {"SwapMiB", Any(1024)},
                   {"DiskTRIM", Any(false)}},
                  "user");
  EXPECT_EQ(store->PublicSettings(), (std::map<std::string, Any>{
                                         {"AutoStart", false}, {"DiskTRIM", false}, {"SettingsVersion", 42},
                                         // Set back to its default value, but by someone else.
                                         {"SwapMiB", 1024}}));
}

struct Inner {
  bool AutoStart = false;
};
// The description lists the members that the record functions can visit by name. A new field has
// to be added here too, or it is skipped without notice. The macro has to stand in the struct's
// own namespace.
BOOST_DESCRIBE_STRUCT(Inner, (), (AutoStart))

struct Caller {
  // The lower-case name is deliberate: record fields are matched to keys without case, just like
  // override keys.
  int64_t memorymib = 0;
  // An optional field can say "not given", which a plain integer cannot; the conversion to a map
  // depends on that difference.
  std::optional<int64_t> SwapMiB;
  LockableStringArray FilesharingDirectories;
  Inner Group;
  bool ComposeAutoFileShares = true;
  // Matches no schema key. Reading into the record leaves it alone, while writing the record to a
  // store reports it as an unknown field.
  std::string NotAKey = "left";
};
// The nested Group is listed as one member; the functions under test go into it and treat its
// fields as if they stood at the top level.
BOOST_DESCRIBE_STRUCT(Caller, (), (memorymib, SwapMiB, FilesharingDirectories, Group, ComposeAutoFileShares, NotAKey))

TEST(ContentTest, GetAndGetDefaultsFillRecords) {
  std::unique_ptr<SettingsStore> store = Started();
  // Mixes plain values with a lock record so that the reads below have to carry the lock and the
  // allowed list as well as the value.
  ASSERT_FALSE(store->Override({{"MemoryMiB", Any(4096)},
                                {"AutoStart", Any(true)},
                                {"FilesharingDirectories", lockable{true, Json(R"(["C:/w"])"), Json(R"(["C:/w"])")}}},
                               "admin")
                   .second);
  Caller current;
  Get(*store, current);
  EXPECT_EQ(current.memorymib, 4096);
  EXPECT_EQ(current.SwapMiB, 1024);
  // The braces follow the record's field order: allowed values, lock, value. A record field of
  // lockable type receives all three, while a plain field gets the bare value.
  EXPECT_EQ(current.FilesharingDirectories, (LockableStringArray{{"C:/w"}, true, {"C:/w"}}));
  EXPECT_TRUE(current.Group.AutoStart);
  EXPECT_TRUE(current.ComposeAutoFileShares);  // absent: left as it was
  EXPECT_EQ(current.NotAKey, "left");

  Caller defaults;
  // Reads the defaults, which plain overrides do not touch: memory is 2048 again although the
  // store's value is 4096.
  GetDefaults(*store, defaults);
  EXPECT_EQ(defaults.memorymib, 2048);
  EXPECT_FALSE(defaults.Group.AutoStart);
}

// Turns a record into override data. Nested fields move to the top level, and a lockable field
// shrinks to its value, so C:/y stays while the allowed C:/x and the lock are gone.
TEST(ContentTest, ToMapFlattensAndDropsLocks) {
  Caller c;
  c.Group.AutoStart = true;
  c.FilesharingDirectories = {{"C:/x"}, true, {"C:/y"}};
  Data m = toMap(c);
  EXPECT_EQ(std::get<Any>(m.at("AutoStart")), true);
  EXPECT_EQ(std::get<Any>(m.at("FilesharingDirectories")), Json(R"(["C:/y"])"));
  // An unset optional becomes an empty reference rather than being dropped. In an override that
  // means removal, so leaving an optional field empty has an effect on the store.
  EXPECT_TRUE(std::holds_alternative<EmptyRef>(m.at("SwapMiB")));
  EXPECT_FALSE(m.contains("Group"));
}

TEST(ContentTest, OverrideStructAppliesRecord) {
  std::unique_ptr<SettingsStore> store = Started();
  Caller c;
  c.memorymib = 3000;
  c.SwapMiB = 512;
  c.Group.AutoStart = true;
  c.FilesharingDirectories.Value = {"C:/a"};
  // The unknown field yields an error, but the other fields are applied all the same. The changed
  // flag and the error therefore have to be looked at independently.
  auto [changed, err] = OverrideStruct(*store, c, "user-test");
  // NotAKey is no settings key.
  EXPECT_EQ(err.Message(), R"(unknown settings field "NotAKey")");
  EXPECT_TRUE(changed);
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 3000);
  EXPECT_EQ(store->Find("SwapMiB")->Value, 512);
  EXPECT_EQ(store->Find("MemoryMiB")->Source, "user-test");
}

// Unlike PublicSettings, the JSON form contains each entry the store holds, including the access
// token. Whoever writes it somewhere has to take that into account. Keys without an entry are left
// out rather than written as null.
TEST(ContentTest, JsonHoldsEveryPresentKey) {
  std::unique_ptr<SettingsStore> store = Started();
  Any doc = Json(store->MarshalJSON().value());
  EXPECT_EQ(doc.at("accessToken"), "");
  EXPECT_EQ(doc.at("SettingsVersion"), 42);
  EXPECT_FALSE(doc.contains("ComposeAutoFileShares"));
  EXPECT_EQ(store->asLockableMap().at("DiskFlush").Value, "os");
}

// ---- derived settings ----------------------------------------------------------------------

TEST(ContentTest, HostRegistryReachesBothEngineConfigurations) {
  std::unique_ptr<SettingsStore> store = Started();
  // Set first, and under a different source, so that the Windows configuration has to carry both
  // derived parts at once: the data root and the registry entries.
  store->Override({{"windowsContainersDefaultDataRoot", Any("D:\\containers")}}, "test");
  store->Override({{"addHostNorvakInternalRegistry", Any(true)}}, "user");
  // The mirror entry has a scheme and the insecure entry does not; the two lists are not
  // interchangeable although they name the same host and port.
  const Any mirrors = Json(R"(["http://host.norvak.internal:5000"])");
  const Any insecure = Json(R"(["host.norvak.internal:5000"])");
  const Any linux = store->Find("linuxNorvakdConfiguration")->Value;
  EXPECT_EQ(linux.at("registry-mirrors"), mirrors);
  EXPECT_EQ(linux.at("insecure-registries"), insecure);
  // A key that was already in the configuration survives, so the entries are merged in rather than
  // replacing the object.
  EXPECT_EQ(linux.at("experimental"), false);
  const Any windows = store->Find("windowsNorvakdConfiguration")->Value;
  EXPECT_EQ(windows.at("registry-mirrors"), mirrors);
  EXPECT_EQ(windows.at("data-root"), "D:\\containers");

  // With neither the switch nor a data root set, an unrelated override must leave the
  // configuration exactly at its default, with no empty registry lists or blank data-root added.
  std::unique_ptr<SettingsStore> other = Started();
  other->Override({{"MemoryMiB", Any(4096)}}, "user");
  EXPECT_EQ(other->Find("windowsNorvakdConfiguration")->Value, Json(R"({"experimental":false})"));
}

// Installation data moves the default of a folder setting without taking away the user's choice.
// CustomWslDistroDir was set by the user, so E:\mine stays and just the default becomes F:\wsl;
// DataFolder was still at its default, so value and default both become G:\vm.
TEST(ContentTest, DataRootsMoveFolderDefaults) {
  std::unique_ptr<SettingsStore> store = Started();
  store->Override({{"CustomWslDistroDir", Any("E:\\mine")}}, "user");
  store->Override({{"wslDefaultDataRoot", Any("F:\\wsl")}, {"hypervDefaultDataRoot", Any("G:\\vm")}},
                  "install-settings.json");
  const setting* wsl = store->Find("CustomWslDistroDir");
  EXPECT_EQ(wsl->Value, "E:\\mine");
  EXPECT_EQ(wsl->DefaultValue, "F:\\wsl");
  // The source names the last writer, even though the value is still the one the user chose.
  EXPECT_EQ(wsl->Source, "install-settings.json");
  const setting* data = store->Find("DataFolder");
  EXPECT_EQ(data->Value, "G:\\vm");
  EXPECT_EQ(data->DefaultValue, "G:\\vm");
}

// ---- override ------------------------------------------------------------------------------

TEST(OverrideTest, AppliesEveryEntryAndJoinsFailures) {
  std::unique_ptr<SettingsStore> store = Started();
  // Locks the setting first, so that the plain value for the same key below has something to run
  // into.
  ASSERT_FALSE(store->Override({{"DiskFlush", lockable{true, "none", std::nullopt}}}, "admin").second);
  // One call mixes three failing entries with three good ones, and the good ones have to go
  // through wherever the failures fall. The flag is true because, for example, Cpus drops from 6
  // to 4.
  auto [changed, err] = store->Override({{"NoSuchKey", Any(1)},
                                         {"diskflush", Any("os")},
                                         {"cpus", Json("4.7")},
                                         {"IntegratedWslDistros", Any(nullptr)},
                                         {"AutoStart", Any("yes")},
                                         {"SwapMiB", Any(512)}},
                                        "user");
  EXPECT_TRUE(changed);
  EXPECT_THAT(err.Message(), HasSubstr(R"(unknown settings field "NoSuchKey")"));
  // The message uses the schema spelling "DiskFlush" although the caller wrote "diskflush".
  // Checking for parts of the text leaves the order of the joined messages open.
  EXPECT_THAT(err.Message(), HasSubstr(R"(updating "DiskFlush": setting is locked by admin)"));
  EXPECT_THAT(err.Message(), HasSubstr(R"(updating "AutoStart": cannot convert string to bool)"));
  EXPECT_EQ(store->Find("Cpus")->Value, 4);
  // A null for a list setting is stored as an empty array, so readers need not handle null.
  EXPECT_EQ(store->Find("IntegratedWslDistros")->Value, Any::array());
  EXPECT_EQ(store->Find("AutoStart")->Value, false);
  EXPECT_EQ(store->Find("SwapMiB")->Value, 512);
  EXPECT_EQ(store->Find("DiskFlush")->Value, "none");
}

TEST(OverrideTest, AbsentKeysAreCreatedAndEmptyReferencesRemove) {
  std::unique_ptr<SettingsStore> store = Started();
  // This key has no default and thus no entry, and the first override creates one.
  auto [changed, err] = store->Override({{"ComposeAutoFileShares", Any(true)}}, "user");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  const setting* s = store->Find("ComposeAutoFileShares");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Source, "user");
  // A created entry gets the zero value of its type as default, false for a bool, and not the
  // value that was just written.
  EXPECT_EQ(s->DefaultValue, false);
  // An empty reference deletes the entry itself, so the key is back to having no value, which is
  // not the same as false.
  auto [removed, err2] = store->Override({{"composeautofileshares", EmptyRef{}}}, "user");
  EXPECT_FALSE(err2);
  EXPECT_EQ(store->Find("ComposeAutoFileShares"), nullptr);
}

// Both entries repeat the current values. The result is "no change", so a caller can use the flag
// to decide whether there is anything to act on.
TEST(OverrideTest, UnchangedDataReportsNoChange) {
  std::unique_ptr<SettingsStore> store = Started();
  auto [changed, err] = store->Override({{"MemoryMiB", Any(2048)}, {"TunnelryCIDR", Any("192.168.65.0/24")}}, "user");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err);
}

// A value of the wrong type is rejected before the record touches the setting, so neither the
// value nor the lock changes. This is the reverse of malformed allowed values, which are noticed
// after the lock has been applied.
TEST(OverrideTest, LockValueOfAnotherTypeIsRefused) {
  std::unique_ptr<SettingsStore> store = Started();
  auto [changed, err] = store->Override({{"MemoryMiB", lockable{true, "lots", std::nullopt}}}, "admin");
  EXPECT_FALSE(changed);
  EXPECT_THAT(err.Message(), HasSubstr(R"(updating "MemoryMiB")"));
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
  EXPECT_FALSE(store->Find("MemoryMiB")->Locked);
}

TEST(MergeConfigsTest, Cases) {
  // Each key stands for one case: "a" is missing from the source and stays, "gone" is removed by a
  // null, the list runs into a type mismatch and "data-root" is replaced.
  Map target = Json(R"({"a":1,"gone":"x","insecure-registries":["mine"],"data-root":"C:\\old"})").get<Map>();
  Map source = {{"gone", nullptr},
                {"insecure-registries", Json(R"(["host:5000"])")},
                {"data-root", "D:\\new"},
                {"added", true}};
  base::Error err = mergeConfigs(target, source);
  // The mismatch keeps the target's own list and is reported, but the remaining keys are still
  // merged. The text is compared in full, including the type names in it.
  EXPECT_EQ(err.Message(),
            "insecure-registries type mismatch, got []string but defined as []interface {} in daemonconfigfile struct");
  EXPECT_EQ(Any(target), Json(R"({"a":1,"added":true,"data-root":"D:\\new","insecure-registries":["mine"]})"));
}

// ---- allowed shared directories ------------------------------------------------------------

TEST(FilesharingTest, AdminPaths) {
  // A fixed environment makes the expansions independent of the machine that runs the test.
  sysenv::SysEnv env({{"HOME", "C:\\Users\\name"}, {"TMP", "C:\\Users\\name\\AppData\\Local\\Temp"},
                      {"TEMP", "C:\\Users\\name\\AppData\\Local\\Temp"}});
  EXPECT_EQ(PrepareAdminPath(env, "$HOME\\src"), "C:/Users/name/src");
  // Variable names match without case, so $home finds HOME.
  EXPECT_EQ(PrepareAdminPath(env, "$home/src"), "C:/Users/name/src");
  EXPECT_EQ(PrepareAdminPath(env, "D:\\data"), "D:/data");
  // USERPROFILE is not in this environment. An unknown variable stays in the path as written and
  // the rest is still normalized, so the result is a path that will match no real folder.
  EXPECT_EQ(PrepareAdminPath(env, "$USERPROFILE\\src"), "$USERPROFILE/src");
  EXPECT_EQ(PrepareAdminPath(env, "$TEMP"), "C:/Users/name/AppData/Local/Temp");
  // Dot segments are resolved and the trailing separator goes: src\.. cancels out, which leaves
  // C:/Users/name/src.
  EXPECT_EQ(PrepareAdminPath(env, "C:\\Users\\name\\.\\src\\..\\src\\"), "C:/Users/name/src");
  EXPECT_EQ(resolveEnvironmentVarInPath(nullptr, "$HOME"), "$HOME");
  EXPECT_EQ(resolveEnvironmentVarInPath(&env, "$"), "$");
  // With no variable to resolve, the text does not come back unchanged: the dollar sign and the
  // rest are joined by a backslash.
  EXPECT_EQ(resolveEnvironmentVarInPath(&env, "$C:\\x"), "$\\C:\\x");
  // The first two inputs end up as the same string and both are kept, so the result lines up with
  // the input one to one. The double slash that starts a network path survives.
  EXPECT_THAT(normalizePaths({"C:\\Users\\name\\src\\", "C:/Users/name/./src", "\\\\srv\\share\\a\\..\\b"}),
              ElementsAre("C:/Users/name/src", "C:/Users/name/src", "//srv/share/b"));
}

// Values are normalized before they are compared with the allowed folders. In the first case
// C:\work\a becomes C:/work/a and passes; C:/workbench merely shares the leading text and is
// dropped, as is c:/work/a for its case.
TEST(FilesharingTest, Filter) {
  struct Case {
    std::string name;
    // No list and an empty list are separate inputs, but both let the value through exactly as
    // written, backslashes included. Normalizing happens just when there are folders to compare
    // with.
    std::optional<Any> allowed;
    Any value;
    Any want;
  };
  const std::vector<Case> cases = {
      {"inside or equal, case-sensitive", Json(R"(["C:/work"])"),
       Json(R"(["C:\\work\\a", "C:/work", "C:/workbench", "c:/work/a", "D:/x"])"), Json(R"(["C:/work/a", "C:/work"])")},
      {"volume root admits its folders", Json(R"(["C:\\"])"), Json(R"(["C:/a/b", "D:/a"])"), Json(R"(["C:/a/b"])")},
      {"empty value unchanged", Json(R"(["C:/work"])"), Any::array(), Any::array()},
      {"empty allowed list passes the value", Any::array(), Json(R"(["C:\\x\\"])"), Json(R"(["C:\\x\\"])")},
      {"no allowed values: untouched", std::nullopt, Json(R"(["C:\\x\\"])"), Json(R"(["C:\\x\\"])")},
      {"nothing inside", Json(R"(["C:/work"])"), Json(R"(["E:/a"])"), Any::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Any> got = AllowedFilesharingDirectoriesFilter(c.allowed, c.value);
    // A value with nothing inside the allowed folders is a success with an empty list, not an
    // error, so the user's folders can vanish without a message.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FilesharingTest, AdminListFiltersTheUsersFolders) {
  std::unique_ptr<SettingsStore> store = Started();
  // No admin list exists yet, so both folders are accepted, E:\b among them.
  ASSERT_FALSE(store->Override({{"FilesharingDirectories", Any(Json(R"(["C:\\work\\a", "E:\\b"])"))}}, "user").second);
  // Because this key has a filter, the record does not simply impose its own value: the user's
  // list is cut to what lies inside C:/work or D:/data, leaving C:/work/a. The record's value
  // becomes the default.
  ASSERT_FALSE(store
                   ->Override({{"FilesharingDirectories",
                                lockable{false, Json(R"(["C:/work"])"), Json(R"(["C:/work", "D:/data"])")}}},
                              "admin-settings.json")
                   .second);
  const setting* s = store->Find("FilesharingDirectories");
  EXPECT_EQ(s->Value, Json(R"(["C:/work/a"])"));
  EXPECT_EQ(s->DefaultValue, Json(R"(["C:/work"])"));
  // The allowed list stays in force for later user overrides. D:\data\x passes in normalized form,
  // while F:\y is dropped and the call still reports success.
  ASSERT_FALSE(store->Override({{"FilesharingDirectories", Any(Json(R"(["D:\\data\\x", "F:\\y"])"))}}, "user").second);
  // Reads through the pointer fetched before the override, so overriding an existing entry must
  // update it in place rather than replace it.
  EXPECT_EQ(s->Value, Json(R"(["D:/data/x"])"));
}

}  // namespace
}  // namespace norvak::corehost::settings
