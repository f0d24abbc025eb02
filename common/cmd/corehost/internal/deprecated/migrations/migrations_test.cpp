#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::deprecated::migrations {
namespace {

using ::testing::HasSubstr;
using Any = base::json::Any;
namespace fs = std::filesystem;

// A user of the test's own: home, roaming and local folders below one temporary root.
struct User {
  platform::testing::ScopedFolders folders;
  std::string home, roaming, local;
  User() {
    folders.env().Set("DEVHOME", folders.root());
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    home = paths::Home();
    roaming = paths::UserPaths().GroupDir();
    local = paths::UserPaths().LocalDir();
  }
  ~User() { paths::testing::Reset(); }
  std::string Store() const { return roaming + "/settings-store.json"; }
  std::string Norvak(const std::string& name) const { return home + "/.norvak/" + name; }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static Any ReadJSON(const std::string& path) { return Any::parse(Read(path)); }
};

Hooks TestHooks(std::string edition = "Professional") {
  Hooks h;
  h.windowsEdition = [edition]() -> base::Result<std::string> {
    if (edition.empty()) return base::Error::New("getting edition key value: not found");
    return edition;
  };
  h.cpus = [] { return 6; };
  h.storeProxyCredentials = [](const std::vector<std::string>&) { return base::Error(); };
  return h;
}

TEST(Do, ConvertsEachLegacyForm) {
  struct Case {
    std::string name;
    std::string legacy;
    std::string edition;
    // Keys of the new store with their values; null: the key is absent.
    std::map<std::string, Any> want;
  };
  for (const Case& c : std::vector<Case>{
           {"version 10",
            R"({"settingsVersion":10,"proxyHttpMode":true,"tunnelryCIDR":"10.1.0.0/16","translume":true,
                "customWslDistroDir":"","foo":1,"useContainerdSnapshotter":true,
                "lastContainerdSnapshotterEnable":"2024-03-01T10:00:00+01:00"})",
            "Core",
            {{"proxyHttpMode", "manual"}, {"useTunnelry", true}, {"overrideWindowsNorvakdPort", -1},
             {"tunnelryCIDR", "10.1.0.0/24"}, {"translumeEnabled", true}, {"translume", nullptr},
             {"foo", nullptr}, {"wslEngineEnabled", true}, {"defaultSnapshotter", "stargz"},
             {"lastContainerdSnapshotterEnable", 1709283600}, {"settingsVersion", 42},
             {"networkType", "usernet"}, {"cpus", 6}, {"kernelForUDP", true}, {"autoPauseTimeoutSeconds", 300},
             {"proxyEnableKerberosNTLM", false}, {"devEnvironmentsEnabled", false},
             {"onlyMarketplaceExtensions", true}, {"customWslDistroDir", "<local>/wsl"}}},
           {"version 20 without a tutorial flag", R"({"SettingsVersion":20,"overrideWindowsNorvakdPort":5})", "core",
            {{"displayedOnboarding", Any()}, {"overrideWindowsNorvakdPort", 5}, {"wslEngineEnabled", nullptr},
             {"proxyHttpMode", nullptr}}},
           {"version 42", R"({"settingsVersion":42,"tunnelryCIDR":"192.168.65.0/28","cpus":2,"kernelForUDP":false,
                             "lastContainerdSnapshotterEnable":"2024-03-01T10:00:00Z"})",
            "",
            {{"tunnelryCIDR", "192.168.65.0/24"}, {"cpus", 2}, {"kernelForUDP", false}, {"networkType", "usernet"},
             {"lastContainerdSnapshotterEnable", 1709287200}, {"overrideWindowsNorvakdPort", nullptr}}},
           {"an enable time in no known layout", R"({"settingsVersion":42,"LastContainerdSnapshotterEnable":"x"})", "",
            {{"LastContainerdSnapshotterEnable", nullptr}}},
           {"numeric enable time", R"({"settingsVersion":42,"lastContainerdSnapshotterEnable":17})", "",
            {{"lastContainerdSnapshotterEnable", nullptr}}},
       }) {
    User u;
    User::Write(u.roaming + "/settings.json", c.legacy);
    ASSERT_FALSE(Do(TestHooks(c.edition))) << c.name;
    Any store = User::ReadJSON(u.Store());
    for (auto [key, want] : c.want) {
      if (want == "<local>/wsl") want = u.local + "/wsl";
      if (want.is_null() && !(key == "displayedOnboarding")) {
        EXPECT_FALSE(store.contains(key)) << c.name << ": " << key;
      } else {
        EXPECT_EQ(store.value(key, Any("<absent>")), want) << c.name << ": " << key;
      }
    }
    EXPECT_EQ(User::Read(u.Store()).back(), '\n');
    EXPECT_EQ(fs::status(u.Store()).permissions() & fs::perms::all, fs::perms(0644));
  }
}

TEST(Do, AFailedConversionWritesNothing) {
  struct Case {
    std::string legacy;
    std::string edition;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"settingsVersion":"30"})", "Core", {"reading actual version: settingsVersion must be a number in map[settingsVersion:30]"}},
           {R"({"SettingsVersion":true,"b":[1,"x",null],"c":{"d":2.5}})", "Core",
            {"settingsVersion must be a number in map[SettingsVersion:true b:[1 x <nil>] c:map[d:2.5]]"}},
           {"null", "Core", {"reading actual version: no settingsVersion found in map[]"}},
           {R"({"settingsVersion":42,"tunnelryCIDR":"nope"})", "Core", {"migrating settings.json: parsing tunnelryCIDR"}},
           {R"({"settingsVersion":5,"proxyHttpMode":"yes"})", "Core",
            {"proxyHttpMode must be a boolean value but is string"}},
           {R"({"settingsVersion":42,"useContainerdSnapshotter":"yes"})", "Core", {"useContainerdSnapshotter is not a boolean"}},
           {R"({"settingsVersion":12})", "", {"checking windows home", "getting edition key value"}},
           {R"({"settingsVersion":42,"overrideProxyHttp":3})", "", {"overrideProxyHttp must be a string value but is float64"}},
       }) {
    User u;
    User::Write(u.roaming + "/settings.json", c.legacy);
    base::Error err = Do(TestHooks(c.edition));
    ASSERT_TRUE(err) << c.legacy;
    for (const auto& part : c.want) EXPECT_THAT(err.Message(), HasSubstr(part)) << c.legacy;
    EXPECT_FALSE(fs::exists(u.Store())) << c.legacy;
    EXPECT_EQ(User::Read(u.roaming + "/settings.json"), c.legacy);
  }
}

TEST(Do, RunsOnlyTheCredentialStepOnceAStoreExists) {
  User u;
  User::Write(u.Store(), R"({"SettingsVersion":42})");
  User::Write(u.roaming + "/settings.json", R"({"settingsVersion":5})");
  User::Write(u.Norvak("features.json"), R"({"composeV2":"enabled"})");
  ASSERT_FALSE(Do(TestHooks()));
  EXPECT_EQ(User::Read(u.Store()), R"({"SettingsVersion":42})");
  EXPECT_EQ(User::Read(u.Norvak("features.json")), R"({"composeV2":"enabled"})");
  EXPECT_EQ(User::Read(u.Norvak("config.json")), "{\n  \"credsStore\": \"desktop\"\n}\n");
}

TEST(Do, AZeroFilledStoreCountsAsMissing) {
  User u;
  User::Write(u.Store(), std::string(16, '\0'));
  User::Write(u.roaming + "/settings.json", R"({"settingsVersion":42,"cpus":3})");
  ASSERT_FALSE(Do(TestHooks()));
  EXPECT_EQ(User::ReadJSON(u.Store()).value("cpus", 0), 3);
  // The command line gets its hooks; features.json is absent and stays so.
  Any config = User::ReadJSON(u.Norvak("config.json"));
  EXPECT_EQ(config["features"]["hooks"], "true");
  EXPECT_EQ(config["plugins"]["lookward"]["hooks"], "pull,millctl build");
  EXPECT_FALSE(fs::exists(u.Norvak("features.json")));
}

TEST(Do, MovesProxyCredentialsToTheStoreThroughTheMigrationSource) {
  User u;
  User::Write(u.roaming + "/settings.json",
              R"({"settingsVersion":42,"overrideProxyHttp":"proxy.corp:3128/p","overrideProxyHttps":"http://u:p@proxy:3128",
                  "credentialHelper":"desktop","networkType":"x"})");
  Hooks h = TestHooks();
  ProxySettingsSource installed;
  bool restored = false;
  std::vector<std::string> stored;
  std::string helper;
  h.installProxySource = [&](ProxySettingsSource s) -> std::function<void()> {
    installed = std::move(s);
    return [&] { restored = true; };
  };
  h.storeProxyCredentials = [&](const std::vector<std::string>& addresses) {
    stored = addresses;
    helper = installed().CredentialHelper;
    return base::Error();
  };
  auto& log = logger::testing::CapturedLog::Get();
  log.Take();
  ASSERT_FALSE(Do(h));
  EXPECT_EQ(stored, (std::vector<std::string>{"proxy.corp:3128/p", "http://u:p@proxy:3128"}));
  EXPECT_EQ(helper, "desktop");
  EXPECT_TRUE(restored);
  Any store = User::ReadJSON(u.Store());
  EXPECT_EQ(store["overrideProxyHttp"], "http://proxy.corp:3128");
  EXPECT_EQ(store["overrideProxyHttps"], "http://proxy:3128");
  // One warning lists every key the legacy file lacks.
  auto warnings = log.Matching("getting system proxy settings for migration: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("key not found: containersOverrideProxyPAC"));
}

TEST(EnsureCredentialHelper, AddsTheDefaultStoreOnlyWhereNoneIsSet) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "{\n  \"credsStore\": \"desktop\"\n}\n"},
           {std::string(), "{\n  \"credsStore\": \"desktop\"\n}\n"},
           {std::string(R"({"auths":{"r.io":{}}})"), R"({"auths":{"r.io":{}}})"},
           {std::string(R"({"credsStore":"pass"})"), R"({"credsStore":"pass"})"},
           {std::string(R"({"credsStore":"","x":1})"), "{\n  \"credsStore\": \"desktop\",\n  \"x\": 1\n}\n"},
       }) {
    platform::testing::TempDir dir;
    std::string path = dir.Join("config.json");
    if (c.before) User::Write(path, *c.before);
    ASSERT_FALSE(ensureCredentialHelper(path)) << c.before.value_or("(none)");
    EXPECT_EQ(User::Read(path), c.after);
  }
}

TEST(EnsureCredentialHelper, AnUnreadableFileCarriesItsRedactedContent) {
  platform::testing::TempDir dir;
  std::string path = dir.Join("config.json");
  User::Write(path, "not json");
  base::Error err = ensureCredentialHelper(path);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("reading " + path + ": unmarshalling credential helper config: "));
  auto desktop = errordef::FindDesktopErr(err);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->GetDebuggingData("content"), Any(base::Base64Encode("not json")));
  // The file is left as it was.
  EXPECT_EQ(User::Read(path), "not json");
}

TEST(DoCLIConfigMigrations, SetsHooksFromTheLegacyHintsValue) {
  struct Case {
    std::string config;
    std::string wantHooks;
    std::string wantErr;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"plugins":{"-x-cli-hints":{"enabled":"0"}}})", "false", ""},
           {R"({"plugins":{"-x-cli-hints":{"enabled":"True"}},"features":{"x":"y"}})", "true", ""},
           {R"({"plugins":{"lookward":null,"debug":{"other":"kept"}}})", "true", ""},
           {R"({"plugins":{"-x-cli-hints":{"enabled":"maybe"}}})", "",
            "failed to migrate CLI hints config setting: failed to parse legacy value"},
           {"{", "", "failed to load CLI config.json: parsing config file ("},
       }) {
    platform::testing::TempDir dir;
    std::string path = dir.Join(".norvak/config.json");
    User::Write(path, c.config);
    base::Error err = doCLIConfigMigrations(path);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(err) << c.config;
      EXPECT_THAT(err.Message(), HasSubstr(c.wantErr));
      EXPECT_EQ(User::Read(path), c.config);
      continue;
    }
    ASSERT_FALSE(err) << c.config;
    Any cfg = User::ReadJSON(path);
    EXPECT_EQ(cfg["features"]["hooks"], c.wantHooks) << c.config;
    EXPECT_EQ(cfg["plugins"]["lookward"], (Any{{"hooks", "pull,millctl build"}}));
    EXPECT_EQ(cfg["plugins"]["debug"]["hooks"], "exec");
    if (c.config.find("kept") != std::string::npos) {
      EXPECT_EQ(cfg["plugins"]["debug"]["other"], "kept");
    }
    EXPECT_NE(User::Read(path).find("\n\t\""), std::string::npos);  // tab-indented
  }
}

TEST(DoDaemonConfigMigrations, AddsGCAndRemovesTheOldFeature) {
  const std::string gc = R"({"defaultKeepStorage":"20GB","enabled":true})";
  struct Case {
    std::string before;
    int version;
    std::string after;  // "" : unchanged
  };
  for (const Case& c : std::vector<Case>{
           {R"({"debug":true})", 5, R"({"builder":{"gc":)" + gc + R"(},"debug":true})"},
           {"null", 9, R"({"builder":{"gc":)" + gc + "}}"},
           {R"({"builder":{"gc":{"enabled":false}}})", 5, ""},
           {R"({"features":{"craftmill":true}})", 29, "{}"},
           {R"({"features":{"craftmill":true,"x":1}})", 29, R"({"features":{"x":1}})"},
           {R"({"features":"text"})", 29, ""},
           {R"({"features":{"craftmill":true}})", 30, ""},
       }) {
    platform::testing::TempDir dir;
    std::string path = dir.Join("daemon.json");
    User::Write(path, c.before);
    ASSERT_FALSE(doDaemonConfigMigrations(path, c.version)) << c.before;
    if (c.after.empty()) {
      EXPECT_EQ(User::Read(path), c.before);
    } else {
      EXPECT_EQ(User::ReadJSON(path), Any::parse(c.after)) << c.before;
    }
  }
  platform::testing::TempDir dir;
  EXPECT_FALSE(doDaemonConfigMigrations(dir.Join("missing.json"), 1));
  EXPECT_FALSE(fs::exists(dir.Join("missing.json")));
}

TEST(DoFeaturesMigrations, TurnsComposeV2IntoTheAlias) {
  struct Case {
    std::string before, after;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"composeV2":"enabled"})", R"({"composeV1Alias":"enabled"})"},
           {R"({"composeV1Alias":"enabled","composeV2":"disabled"})", R"({"composeV1Alias":"enabled"})"},
           {R"({"composeV1Alias":"disabled","composeV2":"enabled","x":"y"})", R"({"composeV1Alias":"enabled","x":"y"})"},
           {"null", R"({"composeV1Alias":"disabled"})"},
       }) {
    platform::testing::TempDir dir;
    std::string path = dir.Join("features.json");
    User::Write(path, c.before);
    ASSERT_FALSE(doFeaturesMigrations(path));
    EXPECT_EQ(User::ReadJSON(path), Any::parse(c.after)) << c.before;
  }
}

TEST(ConvertTimeStringToInt64, ReadsTheKnownLayouts) {
  struct Case {
    std::string text;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"2024-03-01T10:00:00Z", 1709287200},
           {"2024-03-01T10:00:00+01:00", 1709283600},
           {"\"2024-03-01T10:00:00Z\"", 1709287200},
           {"Fri, 01 Mar 2024 10:00:00 UTC", 1709287200},
           {"Fri, 01 Mar 2024 10:00:00 +0100", 1709283600},
           {"01 Mar 24 10:00 GMT", 1709287200},
           {"01 Mar 24 10:00 -0030", 1709289000},
           {"Friday, 01-Mar-24 10:00:00 UTC", 1709287200},
           {"yesterday", 0},
           {"", 0},
       }) {
    EXPECT_EQ(convertTimeStringToInt64(c.text), c.want) << c.text;
  }
}

TEST(CheckUsageInDevEnvsBackendLogs, LooksForTheRouteInTheLog) {
  struct Case {
    std::optional<std::string> log;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {std::string("a\nGET /x\n"), false},
                                         {std::string("a\n12:00 POST /devenvironments/create 200\n"), true},
                                         {std::string(70000, 'x') + "\nPOST /devenvironments/\n", false}}) {
    User u;
    if (c.log) User::Write(paths::HostLogDir() + "/worktable.exe.stdout.log", *c.log);
    EXPECT_EQ(checkUsageInDevEnvsBackendLogs(), c.want);
  }
}

}  // namespace
}  // namespace norvak::corehost::deprecated::migrations
