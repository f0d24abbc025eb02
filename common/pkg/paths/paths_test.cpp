#include "common/pkg/paths/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/regex.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::paths {
namespace {

namespace fs = std::filesystem;
using engine::Engine;

// Each case starts as a fresh process would: no mode, nothing computed, folders and
// registry in a fresh root.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    testing::SetDevelopmentRoot("");
    cwd_ = fs::current_path();
    for (const char* v : {"WSL_DISTRO_NAME", "E2E_TEST_WSL_PATH"}) env().Unset(v);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    testing::Reset();
  }
  platform::testing::ScopedEnv& env() { return folders_.env(); }
  const std::string& root() const { return folders_.root(); }
  std::string Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  platform::testing::ScopedFolders folders_;
  fs::path cwd_;
};

struct Want {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Want>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

std::string Err(const base::Result<std::string>& r) { return r.ok() ? "ok: " + *r : r.error().Message(); }

TEST_F(PathsTest, OperationsBeforeInitEndTheProcess) {
  EXPECT_EXIT(AppData(), ::testing::ExitedWithCode(1), "paths have been accessed before the paths.Init");
  EXPECT_EXIT(HostServiceSockets().Backend(), ::testing::ExitedWithCode(1), "paths.Init");
  EXPECT_EXIT(InstallPaths().NorvakBinary(), ::testing::ExitedWithCode(1), "paths.Init");
  // Pure operations do not need a mode.
  EXPECT_EQ(ToUNCPath(R"(C:\x)"), R"(\\.\c:\x)");
}

TEST_F(PathsTest, FirstInitWinsAndTheFolderFollowsIt) {
  Init(ModeHost);
  Init(ModeVM);
  EXPECT_EQ(CurrentMode(), ModeHost);
  EXPECT_EQ(fs::current_path(), cwd_);
  testing::Reset();
  Init(ModeVM);
  EXPECT_EQ(fs::current_path(), "/");
}

TEST_F(PathsTest, IntegrationTestsNeedARoot) {
  EXPECT_EXIT(Init(ModeIntegrationTests), ::testing::ExitedWithCode(1),
              "integration tests .*path must be set before calling paths.Init");
}

TEST_F(PathsTest, HostFolders) {
  Init(ModeHost);
  const std::string& r = root();
  std::string local = r + "/.local/share/Norvak";
  ExpectAll({
      {Err(AppData()), "ok: " + r + "/.config/Norvak"},
      {Err(LocalAppData()), "ok: " + local},
      {Err(ProgramData("a", "b")), "ok: " + r + "/.local/programdata/a/b"},
      {FrontendUserData(), r + "/.config/Norvak Desktop"},
      {ElectronDataPartition("p"), r + "/.config/Norvak Desktop/Partitions/p"},
      {LogsDir(), local + "/log"},
      {HostLogDir(), local + "/log/host"},
      {VMLogDir(), local + "/log/vm"},
      {ConsoleLog(), local + "/log/vm/console.log"},
      {TasksDir(), local + "/tasks"},
      {EngineTasksDir(), local + "/engine_tasks"},
      {UnixSocketsDir(), local + "/run"},
      {ExtensionsRoot(), r + "/.config/Norvak/extensions"},
      {Err(VMDir()), "ok: " + r + "/.local/programdata/NorvakDesktop/vm-data"},
      {Err(WSL()), "ok: " + r + "/.local/windows/System32/wsl.exe"},
      {UserPaths().GroupDir("g"), r + "/.config/Norvak/g"},
      {UserPaths().LocalDir("l", "m"), local + "/l/m"},
      {UserPaths().UserIDFile(), r + "/.config/Norvak/.trackid"},
      {UserPaths().ReportCache(), r + "/.config/Norvak/reports.log"},
      {SharedPaths().Dir("s"), r + "/.local/programdata/s"},
      {IntegrationTestPrefix(), ""},
      {LastOSVersion().first, ""},
  });
  env().Set("E2E_TEST_WSL_PATH", "/opt/wsl");
  EXPECT_EQ(Err(WSL()), "ok: /opt/wsl");
}

TEST_F(PathsTest, DevelopmentHomeMovesUserFolders) {
  Init(ModeHost);
  env().Set("DEVHOME", "/dev/x");
  ExpectAll({
      {Err(AppData()), "ok: /dev/x/Roaming/Norvak"},
      {Err(LocalAppData()), "ok: /dev/x/Local/Norvak"},
      {Err(ProgramData("a")), "ok: /dev/x/ProgramData/a"},
      {FrontendUserData(), "/dev/x/Roaming/Norvak Desktop"},
      {Home("h"), "/dev/x/h"},
  });
  // The variable itself must still be there.
  env().Set("LOCALAPPDATA", "");
  env().Set("APPDATA", "");
  env().Set("ProgramData", "");
  env().Set("WINDIR", "");
  ExpectAll({
      {Err(LocalAppData()), "unable to get 'LOCALAPPDATA'"},
      {Err(AppData()), "unable to get 'APPDATA'"},
      {Err(ProgramData("a")), "unable to get 'ProgramData'"},
      {Err(WSL()), "unable to get 'WINDIR'"},
      {FrontendUserData(), ""},
      {LogsDir(), ""},
      {TasksDir(), ""},
      {ExtensionsRoot(), ""},
      {UserPaths().UserIDFile(), ""},
      {SharedPaths().Dir("s"), ""},
      {UserID(), "anonymousID"},
  });
}

TEST_F(PathsTest, HomeFallsBackFromDevhomeToHome) {
  Init(ModeHost);
  env().Set("HOME", "/home/h");
  EXPECT_EQ(Home("a", "b"), "/home/h/a/b");
  // Computed once: later changes are not seen.
  env().Set("HOME", "/elsewhere");
  EXPECT_EQ(Home(), "/home/h");
}

TEST_F(PathsTest, IntegrationTestFolders) {
  std::string r = root() + "/run7";
  fs::create_directories(r);
  SetIntegrationTestsRoot(r);
  Init(ModeIntegrationTests);
  EXPECT_EQ(fs::current_path(), r);
  HostSockets s = HostServiceSockets();
  ExpectAll({
      {Err(AppData()), "ok: " + r + "/AppData"},
      {Err(LocalAppData()), "ok: " + r + "/LocalAppData"},
      {Err(ProgramData("a")), "ok: " + r + "/ProgramData/a"},
      {FrontendUserData(), r + "/FrontendUserData"},
      {Home("x"), r + "/x"},
      {HostLogDir(), r + "/LocalAppData/log/host"},
      {Err(InstallPaths().NorvakBinary()), "ok: " + r + "/app/resources/bin/norvak.exe"},
      {IntegrationTestPrefix(), "run7"},
      {s.Backend(), R"(\\.\pipe\run7norvakBackendApiServer)"},
      {s.NorvakHost(Engine::Linux), "npipe:////./pipe/run7norvakDesktopLinuxEngine"},
      {s.OTelUserAnalytics(), r + "/LocalAppData/run/userAnalyticsOtlpHttp.sock"},
      {GuestServiceHostSockets().WindowsWSLCrossDistroService(), R"(\\.\pipe\run7norvakWSLCrossDistroService)"},
  });
}

TEST_F(PathsTest, HostSockets) {
  Init(ModeHost);
  HostSockets s = HostServiceSockets();
  std::string run = root() + "/.local/share/Norvak/run";
  ExpectAll({
      {s.Backend(), R"(\\.\pipe\norvakBackendApiServer)"},
      {s.BackendNative(), R"(\\.\pipe\norvakBackendNativeApiServer)"},
      {s.NorvakCLI(false), R"(\\.\pipe\norvak_cli)"},
      {s.NorvakCLI(true), R"(npipe://\\.\pipe\norvak_cli)"},
      {s.Norvak(Engine::Linux), R"(\\.\pipe\norvakDesktopLinuxEngine)"},
      {s.Norvak(Engine::Windows), R"(\\.\pipe\norvakDesktopWindowsEngine)"},
      {s.Norvak(static_cast<Engine>(5)), ""},
      {s.NorvakHost(Engine::Linux), "npipe:////./pipe/norvakDesktopLinuxEngine"},
      {s.UsernetEthernetVfkitProtocol(), R"(\\.\pipe\norvakEthernetVfkit)"},
      {s.Console(), ""},
      {Err(s.SSHAuth()), "ssh auth socket forwarding not available on Windows"},
      {s.OTelUserAnalytics(), run + "/userAnalyticsOtlpHttp.sock"},
      {s.OTelSystemTelemetry(), run + "/systemTelemetryOtlpHttp.sock"},
      {s.WebGPU(), R"(\\.\pipe\webgpu.sock)"},
      {s.InferenceBackend(3), run + "/inference-3.sock"},
      {s.Build(), R"(\\.\pipe\norvakDesktopBuildServer)"},
      {GuestServiceSockets().Lifecycle(), "/run/guest-services/lifecycle-server.sock"},
      {GuestServiceSockets().Stats(), "/run/guest-services/stats.sock"},
      {GuestServiceSockets().ContainerFilesystem(), "/run/guest-services/container-filesystem.sock"},
      {GuestServiceSockets().ImageInspector(), "/run/guest-services/image-inspector.sock"},
      {GuestServiceSockets().JFS(), "/run/guest-services/jfs.sock"},
      {GuestServiceHostSockets().WindowsWSLCrossDistroService(), R"(\\.\pipe\norvakWSLCrossDistroService)"},
  });
}

TEST_F(PathsTest, GuestSideSockets) {
  Init(ModeVM);
  HostSockets s = HostServiceSockets();
  ExpectAll({
      {s.Backend(), "/run/host-services/backend.sock"},
      {s.BackendNative(), "/run/host-services/backend.native.sock"},
      {s.OTelSystemTelemetry(), "/run/host-services/system-telemetry.otlp.grpc.sock"},
      {s.WebGPU(), "/run/host-services/webgpu.sock"},
      {s.Build(), "/run/host-services/norvak-kilnview.sock"},
      {s.NorvakCLI(false), R"(\\.\pipe\norvak_cli)"},
  });

  struct {
    const char* distro;  // nullptr: unset
    std::string name;
  } cases[] = {{"Ubuntu", "Ubuntu"}, {"e2e-1", "norvak-desktop"}, {nullptr, "norvak-desktop"}};
  for (auto& c : cases) {
    testing::Reset();
    if (c.distro) {
      env().Set("WSL_DISTRO_NAME", c.distro);
    } else {
      env().Unset("WSL_DISTRO_NAME");
    }
    Init(ModeWSLDistro);
    std::string shared = "/mnt/host/wsl/" + c.name + "/shared-sockets/";
    EXPECT_EQ(HostServiceSockets().Backend(), shared + "host-services/backend.sock");
    EXPECT_EQ(GuestServiceSockets().Stats(), shared + "guest-services/stats.sock");
    EXPECT_EQ(HostServiceSockets().WebGPU(), "/run/host-services/webgpu.sock");
  }
}

TEST_F(PathsTest, UserID) {
  Init(ModeHost);
  std::string file = UserPaths().UserIDFile();
  std::string id = UserID();
  EXPECT_TRUE(base::Regexp::MustCompile("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .MatchString(id))
      << id;
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, id + "\n");
  EXPECT_EQ(UserID(), id);

  std::ofstream(file) << "  abc \t\nsecond\n";
  EXPECT_EQ(UserID(), "abc");
  std::ofstream(file).flush();
  EXPECT_EQ(UserID(), "");

  // The folder cannot be made: a regular file stands where it should be.
  env().Set("APPDATA", Touch(root() + "/plain"));
  EXPECT_EQ(UserID(), "");
}

TEST(ToUNCPathTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\x)", R"(\\.\c:\x)"},
      {"c:", R"(\\.\c:)"},
      {"D:rel", R"(\\.\d:rel)"},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
      {"//server/share/x", "//server/share/x"},
      {R"(\\.\c:\x)", R"(\\.\c:\x)"},
      {R"(rel\x)", R"(rel\x)"},
      {R"(\x)", R"(\x)"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(ToUNCPath(c.in), c.want) << c.in;
}

TEST_F(PathsTest, InstallationFromRegistry) {
  using platform::RegistryRoot;
  Init(ModeHost);
  const char* uninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)";
  const char* product = R"(SOFTWARE\Norvak Inc.\Norvak Desktop)";
  InstallFolders install = InstallPaths();

  EXPECT_EQ(Err(install.NorvakBinary()), R"(cannot find registry key "SOFTWARE\\Norvak Inc.\\Norvak Desktop")");
  EXPECT_EQ(install.DiagnoseExecutable(), "");

  // The product key serves when the uninstall record is missing.
  std::string app = root() + "/app";
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, product, "Other", "x"));
  EXPECT_EQ(Err(install.NorvakBinary()), R"(cannot find registry value "AppPath")");
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, product, "AppPath", app));
  std::string cli = Touch(app + "/resources/bin/norvak.exe");
  Touch(app + "/resources/medicor.exe");
  ExpectAll({
      {Err(install.NorvakBinary()), "ok: " + cli},
      {Err(install.BinResourcesPath()), "ok: " + app + "/resources/bin"},
      {Err(install.CredentialsHelperBinary("norvak.exe")), "ok: " + cli},
      {Err(install.OsmasonKernel()), "ok: " + app},
      {Err(install.QemuBinary()), "ok: " + app},
      {Err(install.Dir("resources")), "ok: " + app + "/resources"},
      {install.DiagnoseExecutable(), app + "/resources/medicor.exe"},
      {Err(install.AdminBinary()), app + "/resources/gatewarden.exe does not exist"},
      {Err(install.VersionFile()), app + "/resources/componentsVersion.json does not exist"},
      {Err(install.WSLDataDistroPath()), app + "/resources/wsl/storewell.tar does not exist"},
      {install.AskpassBinary(), ""},
      {install.FrontendExecutable(), ""},
      {Err(install.QuarlenBinary()), "ok: "},
      {Err(install.KrunBinary()), "ok: "},
  });

  // The uninstall record wins when present, and a missing value there does not fall back.
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, uninstall, "DisplayName", "Norvak Desktop"));
  EXPECT_EQ(Err(install.NorvakBinary()), R"(cannot find registry value "InstallLocation")");
  std::string other = root() + "/other";
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, uninstall, "InstallLocation", other));
  EXPECT_EQ(Err(install.NorvakBinary()), other + "/resources/bin/norvak.exe does not exist");
}

TEST_F(PathsTest, InstallationInDevelopmentTree) {
  Init(ModeHost);
  std::string dev = root() + "/tree";
  testing::SetDevelopmentRoot(dev);
  std::string cli = Touch(dev + "/win/build/win/resources/bin/norvak.exe");
  EXPECT_EQ(Err(InstallPaths().NorvakBinary()), "ok: " + cli);
  EXPECT_EQ(InstallPaths().FrontendExecutable(), "");
  std::string installed = Touch(dev + "/win/build/win/frontend/Norvak Desktop.exe");
  EXPECT_EQ(InstallPaths().FrontendExecutable(), installed);
  std::string built = Touch(dev + "/client/desktop/dist/win-unpacked/Norvak Desktop.exe");
  EXPECT_EQ(InstallPaths().FrontendExecutable(), built);
}

TEST(DevelopmentRootTest, FindFirstInParent) {
  platform::testing::TempDir dir;
  std::string tree = dir.Join("tree");
  fs::create_directories(tree + "/build/bin");
  fs::create_directories(dir.Join("elsewhere"));
  std::ofstream(tree + "/orlumo.sh") << "";
  EXPECT_EQ(FindFirstInParent("orlumo.sh", dir.Join("elsewhere"), tree + "/build/bin"), tree);
  EXPECT_EQ(FindFirstInParent("orlumo.sh", tree, dir.Join("elsewhere")), tree);
  EXPECT_EQ(FindFirstInParent("orlumo.sh", dir.Join("elsewhere"), dir.Join("elsewhere")), "");
  EXPECT_EQ(FindFirstInParent("no-such-marker", "", "/"), "");
}

}  // namespace
}  // namespace norvak::paths
