// Each check against its stand-in, the stand-in made to fail in turn: the privileged service's,
// WSL's and PowerShell's stand-ins, the registry's services, the engine (podman on the engine's
// pipe), this machine's processes, and loopback servers for corehost, its proxy and the web.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/task.h"

#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/enginetest/engine.h"
#include "medicor/selfdiagnose/checks.h"
#include "medicor/selfdiagnose/table.h"
#include "platform/env.h"
#include "platform/env_testing.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/winfs/winfs.h"
#include "standins/wardhold/wardhold_testing.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::medicor::selfdiagnose {
namespace {

namespace fs = std::filesystem;
namespace httptest = httpclient::httptest;
using namespace std::chrono_literals;

// Carries no deadline, so a check that waits for its peer can wait for good under it. Tests of an
// absent service or corehost wrap it in a short timeout.
base::Context bg() { return base::Context::Background(); }

// Folds a check's three outcomes into one string, so that a table row needs a single want: "" for
// a pass, "<skip>" for errNotRequired, else the message. The skip is compared before the message
// is read, so a row can't mistake a skipped check for a failed one.
std::string text(const base::Error& err) {
  if (!err) return "";
  if (err == errNotRequired()) return "<skip>";
  return err.Message();
}

// Gives a test a host of its own under one temporary directory: the user's folders, pipes,
// registry, drives and WSL state are reached through variables that point into it. No settings
// file exists until a test calls Settings, and some tests depend on that absence.
class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Init(paths::ModeHost);
    root = dir_.path();
    // drives/c is the host's drive C for the disk space check, and bin starts empty and off the
    // PATH: a test that sets PATH to it alone gets a host without WSL or PowerShell.
    for (const char* d : {"roaming", "local", "pipes", "registry", "drives/c", "bin", "programdata"}) {
      fs::create_directories(root + "/" + d);
    }
    ::chmod((root + "/pipes").c_str(), 0700);
    env_.Set("APPDATA", root + "/roaming");
    env_.Set("LOCALAPPDATA", root + "/local");
    env_.Set("ProgramData", root + "/programdata");
    env_.Set("NORVAK_PIPE_DIR", root + "/pipes");
    env_.Set("NORVAK_REGISTRY_DIR", root + "/registry");
    env_.Set("NORVAK_WSL_DIR", root + "/wsl");
    env_.Set("NORVAK_DRIVES_DIR", root + "/drives");
    env_.Set("PATH", fs::path(NORVAK_WSL_PATH).parent_path().string() + ":" +
                         fs::path(NORVAK_POWERSHELL_PATH).parent_path().string() + ":" + platform::Getenv("PATH"));
    platform::winfs::SetDrivesRoot(root + "/drives");
  }
  // Replaces the whole settings file with the given text, which need not be valid JSON: some tests
  // pass broken text on purpose. The unnamed stream is closed at the end of its statement, so the
  // content is written out before the next check reads it.
  void Settings(const std::string& json) {
    const std::string file = paths::UserPaths().GroupDir("settings-store.json");
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << json;
  }
  std::string Pipe(const std::string& name) { return root + "/pipes/" + name; }
  // A loopback server on one of the host's pipes, answering every request with status.
  std::unique_ptr<httptest::Server> Serve(const std::string& pipe, int status = 200) {
    // The status is captured by value because the handler goes on answering after Serve has
    // returned.
    auto s = httptest::Server::Start([status](const httptest::RecordedRequest&) { return httptest::Reply{status}; },
                                     {.unix_path = Pipe(pipe)});
    // An ASSERT can't be used in a function that returns a value, so a failed start is recorded
    // here and the caller gets null.
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Members are destroyed in reverse order, so the directory outlives env_, whose variables point
  // into it.
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string root;
};

// ---- the privileged service ----

const std::string kH =
    "Check whether Hyper-V has been installed and set to start on boot, and check that the host has been rebooted.";

TEST_F(ChecksTest, ServiceChecksReadItsAnswers) {
  // The service listens on the client's own default endpoint, so the checks reach it without being
  // told where it is.
  wardhold::testing::Service service(NORVAK_WARDHOLD_PATH, root + "/wardhold", {"--pipe", windows::serviceclient::DefaultEndpoint().PipePath});
  fs::create_directories(root + "/wardhold");
  // Without WslEngineEnabled the service belongs to the setup, so the checks ask it instead of
  // skipping.
  Settings("{}");
  // A row is the host the service describes, the check to run and its verdict. The virtualization
  // rows fix the order of judgement: a missing vmms service is reported even with an error text
  // beside it, and an error text even with a hypervisor present. A host without the "features" key
  // passes, whereas an empty "features" map means the feature is not installed.
  struct Case {
    const char* host;
    check run;
    std::string want;
  } cases[] = {
      {R"({"bootloader": "hypervisorlaunchtype    Off\n"})", runBootloaderHasVirtualizationEnabled,
       "hypervisorlaunchtype is set to off in the bootloader"},
      {R"({"bootloader": "hypervisorlaunchtype    On\n"})", runBootloaderHasVirtualizationEnabled, ""},
      {R"({})", runBootloaderHasVirtualizationEnabled, ""},
      {R"({"virtualization": {"VmmsServiceAvailable": false, "VmmsServiceError": "gone"}})",
       runHostHasVirtualizationSupport, "Hyper-V vmms service is not available. " + kH},
      {R"({"virtualization": {"VmmsServiceAvailable": true, "VmmsServiceError": "gone", "HypervisorPresent": true}})",
       runHostHasVirtualizationSupport, "Hyper-V vmms service could not be started (gone). " + kH},
      {R"({"virtualization": {"VmmsServiceAvailable": true, "HypervisorPresent": false}})",
       runHostHasVirtualizationSupport, "Hyper-V could not be detected. " + kH},
      {R"({})", runHostHasVirtualizationSupport, ""},
      {R"({"features": {"Microsoft-Hyper-V": "disabled"}})", hyperVFeatureAvailable,
       "required Windows Feature installed but not enabled: Hyper-V Platform. Please try a reboot."},
      {R"({"features": {"Microsoft-Hyper-V": "absent"}})", hyperVFeatureAvailable,
       "required Windows Feature not installed: Hyper-V Platform"},
      {R"({"features": {"Containers": "enabled"}})", windowsContainersFeatureAvailable, ""},
      {R"({"features": {"Containers": "disabled"}})", windowsContainersFeatureAvailable,
       "required Windows Feature installed but not enabled: Containers. Please try a reboot."},
      {R"({"features": {}})", wslFeatureAvailable,
       "required Windows Feature not installed: Windows Subsystem for Linux"},
      {R"({})", virtualMachinePlatformAvailable, ""},
      {R"({})", serviceAPIIsReachable, ""},
  };
  ASSERT_TRUE(service.Start());
  // One service process serves the whole table. The host is swapped before the check runs, so a
  // row sees nothing of the row before it.
  for (const auto& c : cases) {
    service.SetHost(c.host);
    EXPECT_EQ(text(c.run(bg())), c.want) << c.host;
  }
  service.Stop();
  // The client waits for a service that is not up as long as its context lets it.
  struct Gone {
    check run;
    std::string prefix;
  } gone[] = {
      {runBootloaderHasVirtualizationEnabled, "contacting Windows service: "},
      {runHostHasVirtualizationSupport, "checking virtualization support via Windows service: "},
      {hyperVFeatureAvailable, "querying windows features: "},
      {serviceAPIIsReachable, "failed to ping wardhold with error: "},
  };
  for (const auto& g : gone) {
    // Each row gets a fresh 300 ms: with a shared deadline, the first wait would use up the time
    // of the rows after it.
    auto [ctx, cancel] = base::WithTimeout(bg(), 300ms);
    base::ScopedCancel release(cancel);
    // rfind with position 0 tests for a prefix, since the rest of the message comes from the
    // transport. The streamed text is evaluated only on failure, and it then runs the check a
    // second time on what is left of the deadline.
    EXPECT_EQ(text(g.run(ctx)).rfind(g.prefix, 0), 0u) << text(g.run(ctx));
  }
}

// In WSL 2 mode without the service, its checks skip without asking it; an unreadable settings
// file fails those that ask whether the service belongs to the setup.
TEST_F(ChecksTest, TheServiceIsLeftAloneWhereTheSetupHasNone) {
  wardhold::testing::Service service(NORVAK_WARDHOLD_PATH, root + "/wardhold", {"--pipe", windows::serviceclient::DefaultEndpoint().PipePath});
  fs::create_directories(root + "/wardhold");
  ASSERT_TRUE(service.Start());
  // These four read the settings before they turn to the service, so broken settings fail them.
  // The host virtualization check is kept apart because it answers differently in that case.
  const check expecting[] = {runBootloaderHasVirtualizationEnabled, serviceAPIIsReachable, wslFeatureAvailable,
                             virtualMachinePlatformAvailable};
  Settings(R"({"WslEngineEnabled": true})");
  for (check c : expecting) EXPECT_EQ(text(c(bg())), "<skip>");
  EXPECT_EQ(text(runHostHasVirtualizationSupport(bg())), "<skip>");
  // An empty route list proves that the skips came from the settings and not from an answer. It
  // has to be checked before the next settings, under which a check does ask the service.
  EXPECT_EQ(service.Routes(), std::vector<std::string>{});
  // RunWinServiceInWslMode brings the service back into a WSL 2 setup, so the same check now gets
  // a real answer.
  Settings(R"({"WslEngineEnabled": true, "RunWinServiceInWslMode": true})");
  EXPECT_EQ(text(runBootloaderHasVirtualizationEnabled(bg())), "");
  Settings("{not json");
  for (check c : expecting) EXPECT_EQ(text(c(bg())).rfind("parsing JSON: ", 0), 0u);
  EXPECT_EQ(text(runHostHasVirtualizationSupport(bg())), "");  // asks the service all the same
  EXPECT_EQ(text(proxyReachable(bg())).rfind("reading settings.json: parsing JSON: ", 0), 0u);
}

// ---- disk space ----

TEST_F(ChecksTest, TheVMDiskImageIsAskedOfPowerShellWithItsPathAsData) {
  // A size of -1 means no image at all, which skips the check. Otherwise size is the file's length
  // and written the bytes really stored in it. The last row's image is 60 MiB, 62914560 bytes in
  // all, so it can't have the 104857600 free bytes that the verdict asks for.
  struct Case {
    const char* local;  // LOCALAPPDATA; a user name may hold a quote
    int64_t size, written;
    std::string want;
  } cases[] = {
      {"local", -1, 0, "<skip>"},
      {"local", 1 << 30, 0, ""},
      {"o'neil", 1 << 30, 1 << 20, ""},
      {"o\u2019neil", 1 << 30, 1 << 20, ""},
      {"local", 60 << 20, 50 << 20, "low free VM disk space"},
  };
  for (const auto& c : cases) {
    env_.Set("LOCALAPPDATA", root + "/" + c.local);
    auto local = paths::LocalAppData();
    ASSERT_TRUE(local.ok());
    const std::string image = *local + "/wsl/data/ext4.vhdx";
    // Rows share the "local" folder, so an image left by an earlier row would spoil the row that
    // wants none. Removing a file that isn't there is no error.
    fs::remove(image);
    if (c.size >= 0) {
      fs::create_directories(fs::path(image).parent_path());
      std::ofstream(image) << std::string(c.written, 'x');
      // Growing the file past what was written leaves a hole on file systems that support one.
      // Length and stored bytes then differ, as they do for a virtual disk that grows on demand.
      fs::resize_file(image, c.size);
    }
    EXPECT_EQ(text(availableDiskSpaceVM(bg())), c.want) << c.local << " " << c.size;
  }
  // PowerShell takes the typographic quote U+2019 as a single quote too, so either kind would end
  // the literal. Each is doubled as itself: o'neil becomes o''neil, and the curly quote becomes
  // two curly quotes.
  EXPECT_EQ(diskImageCommand("C:\\Users\\o'neil\u2019s\\ext4.vhdx"),
            "Get-DiskImage -ImagePath 'C:\\Users\\o''neil\u2019\u2019s\\ext4.vhdx' | Select-Object -Property FileSize, Size | "
            "ft -hidetableheaders");
}

TEST_F(ChecksTest, DiskSpaceVerdicts) {
  // The limit is 100 MiB and inclusive: with 0 used, 104857600 passes and 104857599 is low. Line
  // ends around the figures are ignored, but there must be exactly two fields with one space
  // between them, so "1  2" is refused like "1 2 3".
  struct Case {
    std::string output, want;
  } cases[] = {
      {"\r\n0 104857600\r\n\r\n", ""},
      {"0 104857599", "low free VM disk space"},
      {"1 2 3", "failed to retrieve the size information from '1 2 3'"},
      {"1  2", "failed to retrieve the size information from '1  2'"},
      {"x 5", "parsing used bytes from 'x 5': strconv.Atoi: parsing \"x\": invalid syntax"},
      {"5 y", "parsing total bytes from '5 y': strconv.Atoi: parsing \"y\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(diskImageFreeSpace(c.output)), c.want) << c.output;
  EXPECT_EQ(text(availableDiskSpaceOnHost(bg())), "");
  // With the directory that stands for drive C gone, the query itself fails, which is reported
  // differently from a drive that is low on space.
  fs::remove_all(root + "/drives/c");
  EXPECT_EQ(text(availableDiskSpaceOnHost(bg())).rfind("failed to get disk info: ", 0), 0u);
}

// ---- users, processes and corehost ----

TEST_F(ChecksTest, TheUsersGroupsAreNamed) {
  // This machine's test user is in no group of that name: the message names its groups.
  const std::string got = text(runIsPartOfNorvakUsersGroup(bg()));
  // Only the start is compared, because the groups listed after it depend on who runs the test.
  EXPECT_EQ(got.rfind("current user is not member of norvak-users group, only ", 0), 0u) << got;
}

TEST_F(ChecksTest, TheProductsProcessesAreFoundByName) {
  // Copies of a program of this machine under the product's names.
  for (const char* name : {"Norvak Desktop.exe", "corehost.exe"}) {
    // A copy and not a link: a link would run as sleep's own file, and the process would not carry
    // the product's name.
    fs::copy_file("/bin/sleep", root + "/bin/" + name);
  }
  // Started by full path, since bin is not on the PATH here. Ten minutes far outlast the test, yet
  // the process still ends by itself if the test dies before killing it.
  base::Command app(root + "/bin/Norvak Desktop.exe", {"600"});
  base::Command host(root + "/bin/corehost.exe", {"600"});
  ASSERT_FALSE(app.Start());
  ASSERT_FALSE(host.Start());
  // Found by name. Another test's copy that is ending may be listed too, unqueryable for a
  // moment, and that answer is right as well: only "not running" would be wrong.
  EXPECT_EQ(text(checkForApp(bg())).find("is not running"), std::string::npos);
  EXPECT_EQ(text(findBackendProcesses(bg())).find("is not running"), std::string::npos);
  ::kill(app.Pid(), SIGKILL);
  ::kill(host.Pid(), SIGKILL);
  // Waiting reaps the killed child, which would otherwise stay in the process list as a zombie.
  // The error is expected, as the child died of a signal.
  app.Wait().IgnoreError();
  host.Wait().IgnoreError();

  // These lists are made up, so the verdict doesn't depend on the machine. An entry with a name
  // but no Executable counts as one that could not be queried, and in the third row it decides the
  // verdict although a complete entry follows.
  struct Case {
    std::vector<system::HostProcess> list;
    std::string want;
  } cases[] = {
      {{{.Name = "corehost.exe", .Executable = "/x/corehost.exe"}}, ""},
      {{{.Name = "other.exe", .Executable = "/x"}}, "corehost.exe is not running"},
      {{{.Name = "corehost.exe"}, {.Name = "corehost.exe", .Executable = "/x/corehost.exe"}},
       "querying corehost.exe process: is it running as a different user?: permission denied"},
      {{{.Name = ""}}, "corehost.exe is not running"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(checkProcesses(c.list, {"corehost.exe"})), c.want);
}

TEST_F(ChecksTest, CorehostsAPIsAnswerOrAreNamed) {
  Settings("{}");
  {
    // The client waits for a corehost that is not up as long as its context lets it.
    auto [ctx, cancel] = base::WithTimeout(bg(), 300ms);
    base::ScopedCancel release(cancel);
    EXPECT_EQ(text(backendAPIIsReachable(ctx)).rfind("failed to ping corehost with error: ", 0), 0u);
  }
  // No deadline is needed here: unlike the backend's client, the proxy check gives up by itself
  // when nothing listens on the pipe.
  EXPECT_EQ(text(proxyReachable(bg())).rfind("failed to ping Norvak proxy API with error: ", 0), 0u);
  auto backend = Serve("norvakBackendApiServer");
  auto proxy = Serve("norvakDesktopLinuxEngine");
  EXPECT_EQ(text(backendAPIIsReachable(bg())), "");
  EXPECT_EQ(text(proxyReachable(bg())), "");
  // The attempt made before the server was up left no trace, so the one request recorded belongs
  // to the check that passed.
  ASSERT_EQ(proxy->Requests().size(), 1u);
  EXPECT_EQ(proxy->Requests()[0].Target, "/desktop-diagnostics/ping");
  // The Linux engine's pipe is still being served, so a failure now shows that Windows containers
  // mode asks somewhere else.
  Settings(R"({"UseWindowsContainers": true})");
  EXPECT_EQ(text(proxyReachable(bg())).rfind("failed to ping Norvak proxy API with error: ", 0), 0u);
}

// The sign-in restriction: only with the machine's registry file, then as corehost reports it.
TEST_F(ChecksTest, TheSignInRestriction) {
  // No registry.json exists yet, so the check skips; there is no corehost to ask at this point
  // either.
  EXPECT_EQ(text(isRestrictionsEnabled(bg())), "<skip>");
  const std::string file = paths::SharedPaths().Dir("NorvakDesktop", "registry.json");
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "{}";
  // The handler reads this string by reference, so it is declared before the server and outlives
  // it. The loop changes it between checks to give each row its own answer.
  std::string info;
  auto backend = httptest::Server::Start(
      [&info](const httptest::RecordedRequest& req) {
        // Any other path gets a 404, so a check that asked the wrong one would not receive the
        // row's answer.
        if (req.Target != "/registry/info") return httptest::Reply{404};
        return httptest::Reply{200, {{"Content-Type", "application/json"}}, info};
      },
      {.unix_path = Pipe("norvakBackendApiServer")});
  ASSERT_TRUE(backend.ok());
  struct Case {
    std::string info, want;
  } cases[] = {
      {R"({"mustLogIn": false, "token": ""})", "<skip>"},
      {R"({"mustLogIn": true, "token": "t0ken"})", ""},
      {R"({"mustLogIn": true, "token": ""})", "System is restricted because the user is not authenticated"},
  };
  for (const auto& c : cases) {
    info = c.info;
    EXPECT_EQ(text(isRestrictionsEnabled(bg())), c.want) << c.info;
  }
}

TEST_F(ChecksTest, TheCommandOnThePath) {
  // Replaces the whole PATH, so a copy installed on the machine can't be found. The first entry
  // doesn't exist, and the search has to go on past it.
  env_.Set("PATH", root + "/none:" + root + "/bin");
  EXPECT_EQ(text(findNorvakOnPATH(bg())), "unable to find norvak executable on PATH");
  // An empty file without execute permission is enough: the check looks for the name and doesn't
  // run it.
  std::ofstream(root + "/bin/norvak.exe") << "";
  EXPECT_EQ(text(findNorvakOnPATH(bg())), "");
}

// ---- the outside world ----

TEST_F(ChecksTest, TheWebSiteAndTheSignInThroughCorehostsProxy) {
  auto site = httptest::Server::Start([](const httptest::RecordedRequest&) { return httptest::Reply{500}; });
  ASSERT_TRUE(site.ok());
  env_.Set("NORVAK_WEBSITE_URL", (*site)->URL());
  EXPECT_EQ(text(internetAccess(bg())), "");  // any answer passes
  (*site)->Close();
  // The closed server's object still knows its URL, and its port no longer answers. The message
  // shows the address with the slash that the check adds.
  EXPECT_EQ(text(internetAccess(bg())), "unable to fetch " + (*site)->URL() + "/");

  // Names under .test are reserved and don't resolve on the public Internet, so the later pass can
  // only come through the proxy on the pipe.
  env_.Set("NORVAK_LOGIN_URL", "http://login.norvak.test/");
  EXPECT_EQ(text(isNorvakLoginOK(bg())).rfind("HTTP GET http://login.norvak.test/: ", 0), 0u);
  auto proxy = Serve("norvakHTTPProxy", 503);
  EXPECT_EQ(text(isNorvakLoginOK(bg())), "");  // an error status passes
  ASSERT_EQ(proxy->Requests().size(), 1u);
  // A full URL as the request target is what an HTTP client sends to a proxy; a direct request
  // would carry only the path.
  EXPECT_EQ(proxy->Requests()[0].Target, "http://login.norvak.test/");
}

// ---- the VM's console log ----

TEST_F(ChecksTest, TheVMsConsoleLog) {
  const std::string log = paths::VMLogDir() + "/console.log";
  // One log is judged twice: start is the verdict on "VM init started", running the one on
  // "starting to forward dials". The second row has the first line but not the second, so the
  // verdicts part there. In Windows containers mode both pass although there is no log.
  struct Case {
    const char* settings;
    const char* content;  // nullptr: no file
    std::string start, running;
  } cases[] = {
      {"{}", nullptr, "vm has not started: failed to open init.log: open " + log + ": no such file or directory",
       "vm is not running: failed to open init.log: open " + log + ": no such file or directory"},
      {"{}", "boot\r\nVM init started\r\n", "", "vm is not running: vm has not started"},
      {"{}", "VM init started\nstarting to forward dials\n", "", ""},
      {R"({"UseWindowsContainers": true})", nullptr, "", ""},
      {"[", nullptr, "vm has not started: failed to get settings: parsing JSON: unexpected EOF", "vm is not running: "
       "failed to get settings: parsing JSON: unexpected EOF"},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    // Clears the previous row's log, without which the rows that want no file would read old
    // content.
    fs::remove(log);
    if (c.content) {
      fs::create_directories(fs::path(log).parent_path());
      std::ofstream(log) << c.content;
    }
    EXPECT_EQ(text(vmStartWorks(bg())), c.start) << c.settings << (c.content ? c.content : "");
    EXPECT_EQ(text(vmRunning(bg())), c.running) << c.settings << (c.content ? c.content : "");
  }
}

// ---- the engine ----

TEST_F(ChecksTest, TheEngineThroughItsPipe) {
  // The failing half comes before the skip, so it also runs on machines that have no engine.
  EXPECT_NE(text(isNorvakEngineRunning(bg())), "");
  EXPECT_NE(text(norvakAPIWorks(bg())), "");
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine on this machine";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  // Connecting through the link reaches the engine's socket, so the checks use their usual pipe
  // path and need no other setting.
  fs::create_symlink((*engine)->Socket(), Pipe("norvak_engine_linux"));
  EXPECT_EQ(text(isNorvakEngineRunning(bg())), "");
  EXPECT_EQ(text(norvakAPIWorks(bg())), "");
  // This machine's own bridges may lie in an engine network's subnet: then that is the answer.
  const std::string disjoint = text(networksDisjoint(bg()));
  EXPECT_TRUE(disjoint.empty() || (disjoint.rfind("network ", 0) == 0 &&
                                   disjoint.find(" which overlaps with host IP ") != std::string::npos))
      << disjoint;
  // The engine refuses to make a network over the host's own addresses, so overlaps are the
  // table's below; an engine that has gone fails the checks.
  engine->reset();
  EXPECT_NE(text(isNorvakEngineRunning(bg())), "");
  EXPECT_NE(text(networksDisjoint(bg())), "");
}

TEST(NetworkOverlaps, SubnetsAgainstHostAddresses) {
  using engineclient::api::types::network::Inspect;
  auto net = [](std::string name, std::vector<std::string> subnets) {
    Inspect n;
    n.Name = std::move(name);
    // Config is an optional and starts empty; it has to be given a list before the loop
    // dereferences it.
    n.IPAM.Config.emplace();
    for (auto& s : subnets) n.IPAM.Config->push_back({.Subnet = s});
    return n;
  };
  struct Case {
    std::vector<Inspect> networks;
    std::string want;
  } cases[] = {
      {{net("a", {"172.17.0.0/16"})}, ""},
      {{net("a", {"fd00::/64", "bogus", "10.1.0.0/16"})}, "network a has subnet 10.1.0.0/16 which overlaps with host IP 10.1.2.3"},
      {{net("a", {"192.168.0.0/16"}), net("b", {"10.0.0.0/8"})},
       "network b has subnet 10.0.0.0/8 which overlaps with host IP 10.1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(assertNoOverlaps({"192.0.2.1", "10.1.2.3"}, c.networks)), c.want);
}

// ---- WSL ----

TEST_F(ChecksTest, WSLsCommandAndDistributionList) {
  Settings(R"({"WslEngineEnabled": true, "CustomWslDistroDir": ")" + root + R"(/wsldata"})");
  EXPECT_EQ(text(wslCmdInstalled(bg())), "");
  EXPECT_EQ(text(wslDistrosInstalled(bg())), "exit status 1");  // WSL lists nothing and fails
  const std::string tarball = root + "/empty.tar";
  fs::create_directories(root + "/empty");
  ASSERT_FALSE(base::Command("tar", {"-C", root + "/empty", "-cf", tarball, "."}).Run());
  // An unrelated distribution makes WSL's listing succeed, so the next verdict is about the
  // missing name and no longer about the exit status.
  ASSERT_FALSE(base::Command("wsl", {"--import", "Ubuntu", root + "/distros/u", tarball}).Run());
  EXPECT_EQ(text(wslDistrosInstalled(bg())), "WSL Distribution norvak-desktop is missing");
  ASSERT_FALSE(base::Command("wsl", {"--import", "norvak-desktop", root + "/distros/d", tarball}).Run());
  EXPECT_EQ(text(wslDistrosInstalled(bg())),
            "WSL Distribution norvak-desktop-data is missing and no data disk was found either");
  // The data may live in a disk file under CustomWslDistroDir or in a distribution of its own. The
  // file is removed again before the import, so that the second pass rests on the distribution
  // alone.
  fs::create_directories(root + "/wsldata/disk");
  std::ofstream(root + "/wsldata/disk/norvak_data.vhdx") << "";
  EXPECT_EQ(text(wslDistrosInstalled(bg())), "");
  fs::remove(root + "/wsldata/disk/norvak_data.vhdx");
  ASSERT_FALSE(base::Command("wsl", {"--import", "norvak-desktop-data", root + "/distros/dd", tarball}).Run());
  EXPECT_EQ(text(wslDistrosInstalled(bg())), "");
  env_.Set("PATH", root + "/bin");
  EXPECT_NE(text(wslCmdInstalled(bg())), "");  // no WSL to start
}

// The clock of a distribution that the wsl stand-in runs: the system distribution's own date.
TEST_F(ChecksTest, TheVMClockOfARunningDistribution) {
  // The image's tree is what is wanted here, not its tarball: the date link is added to the tree,
  // which is then packed again as image.tar.
  ASSERT_FALSE(wsl::testing::MakeImage(root + "/work", root + "/unused.tar"));
  std::error_code linked;
  // busybox picks its command from the name it is called by, so a link named date is enough. The
  // error code overload keeps a link that already exists from throwing.
  fs::create_symlink("busybox", root + "/work/image/bin/date", linked);
  ASSERT_FALSE(base::Command("tar", {"-C", root + "/work/image", "-cf", root + "/image.tar", "."}).Run());
  ASSERT_FALSE(base::Command("wsl", {"--import", "norvak-desktop", root + "/distros/d", root + "/image.tar"}).Run());
  // A destructor, so that the distribution is also stopped when an ASSERT returns early. It runs
  // before the fixture's environment and directory go, while wsl can still be found. After a full
  // run the distribution is already unregistered, hence the ignored error.
  struct Terminate {
    ~Terminate() { base::Command("wsl", {"--terminate", "norvak-desktop"}).Run().IgnoreError(); }
  } terminate;
  EXPECT_EQ(text(wslTime(bg())), "");
  ASSERT_FALSE(base::Command("wsl", {"--unregister", "norvak-desktop"}).Run());
  EXPECT_NE(text(wslTime(bg())), "");
}

TEST(WSLDistroList, UTF16AndItsByteOrderMarks) {
  // Widens each character to two bytes, the zero byte first for big endian. This is right for
  // ASCII text only, which is all the rows use.
  auto utf16 = [](std::string_view s, bool big) {
    std::string out;
    for (char c : s) {
      out += big ? '\0' : c;
      out += big ? c : '\0';
    }
    return out;
  };
  // Without a byte order mark the bytes are read as little-endian UTF-16, so the last row's plain
  // text yields no known name. A mark selects big endian or UTF-8 instead. Carriage returns are
  // dropped but spaces are kept: "norvak-desktop " is another name.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {utf16("norvak-desktop\r\nnorvak-desktop-data\r\n", false), ""},
      {"\xff\xfe" + utf16("norvak-desktop-data\r\nnorvak-desktop\r\n", false), ""},
      {"\xfe\xff" + utf16("norvak-desktop\nnorvak-desktop-data\n", true), ""},
      {"\xef\xbb\xbfnorvak-desktop\nnorvak-desktop-data\n", ""},
      {utf16("norvak-desktop \r\nnorvak-desktop-data\r\n", false), "WSL Distribution norvak-desktop is missing"},
      {"norvak-desktop\nnorvak-desktop-data\n", "WSL Distribution norvak-desktop is missing"},
  };
  // This is a plain TEST without the fixture, so it needs its own directory and settings file to
  // stay off the user's real ones.
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("APPDATA", dir.path());
  paths::Init(paths::ModeHost);
  const std::string file = paths::UserPaths().GroupDir("settings-store.json");
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "{}";
  for (const auto& c : cases) EXPECT_EQ(text(wslDistroList(c.bytes)), c.want) << c.bytes;
}

TEST_F(ChecksTest, TheServiceManagersList) {
  EXPECT_EQ(text(wslServiceRunning(bg())), "LxssManager service is not running");
  // The two entries differ in Type, and the list below shows its effect: LxssManager with 0x20 is
  // listed, Disk with 0x1 is left out.
  ASSERT_FALSE(platform::SetIntegerValue(platform::RegistryRoot::LocalMachine,
                                         std::string(platform::kServicesKey) + "\\LxssManager", "Type", 0x20));
  ASSERT_FALSE(platform::SetIntegerValue(platform::RegistryRoot::LocalMachine,
                                         std::string(platform::kServicesKey) + "\\Disk", "Type", 0x1));
  EXPECT_EQ(platform::ListWin32Services().value(), std::vector<std::string>{"LxssManager"});
  EXPECT_EQ(text(wslServiceRunning(bg())), "");
}

TEST(WSLVerdicts, KernelLogAndClock) {
  const std::vector<std::string> disks = {"sdb", "sdc"};
  // A fault counts only on an attached disk, and the line is reported trimmed with the disks
  // appended. In the third row the first EXT4 line names sda, which is not attached, and the later
  // one about sdb is not reported. In the last row 70000 characters exceed the 64 KiB line limit,
  // which ends the text before the error.
  struct Log {
    std::string dmesg, want;
  } logs[] = {
      {"[1] fine\n", ""},
      {"  [2] EXT4-fs error (device sdc): bad  \n", "[2] EXT4-fs error (device sdc): bad [current disks: [sdb sdc]]"},
      {"[1] EXT4-fs warning (device sda): old\n[2] EXT4-fs error (device sdb): new\n", ""},
      {std::string(70000, 'x') + "\n[2] EXT4-fs error (device sdb)\n", ""},
  };
  for (const auto& c : logs) EXPECT_EQ(text(kernelLogVerdict(c.dmesg, disks)), c.want) << c.dmesg.substr(0, 40);
  const base::Time now = base::FromUnixNano(1767000000LL * 1000000000LL);  // 2025-12-29T09:20:00Z
  // The offset is the host's time minus the VM's, and a full minute either way is allowed.
  // 10:19+01:00 is 09:19Z, 60 seconds behind, and passes; 09:18:59 is 61 behind and gives 1m1s. A
  // VM two hours ahead gives a negative offset.
  struct Clock {
    std::string output, want;
  } clocks[] = {
      {"2025-12-29T09:21:00+00:00\n", ""},
      {"2025-12-29T10:19:00+01:00\n", ""},
      {"2025-12-29T09:18:59+00:00", "VM time is offset by 1m1s"},
      {"2025-12-29T11:20:00+00:00", "VM time is offset by -2h0m0s"},
  };
  for (const auto& c : clocks) EXPECT_EQ(text(vmClockVerdict(c.output, now)), c.want) << c.output;
  EXPECT_EQ(text(vmClockVerdict("yesterday\n", now)).rfind("parsing time output: yesterday: ", 0), 0u);
}

// ---- the table ----

std::vector<int64_t> ids(const std::vector<test*>& deps) {
  std::vector<int64_t> out;
  // Keeps the order of the links, so the comparisons below check the order as well as the members.
  for (test* t : deps) out.push_back(t->ID);
  return out;
}

TEST_F(ChecksTest, TheTablesLinksFollowTheMode) {
  // The numbers are test IDs. WSL mode gives the VM start test five more prerequisites, and
  // Windows containers mode takes them away again even with WslEngineEnabled set, giving the
  // engine test 23 instead. Test 20 is linked only in the row whose settings file exists and names
  // neither mode.
  struct Case {
    const char* settings;  // nullptr: no file
    std::vector<int64_t> host, vmStart, engine;
  } cases[] = {
      {nullptr, {2}, {18}, {16}},
      {"{}", {2, 20}, {18}, {16}},
      {R"({"WslEngineEnabled": true})", {2}, {18, 24, 25, 26, 29, 35}, {16}},
      {R"({"UseWindowsContainers": true, "WslEngineEnabled": true})", {2}, {18}, {16, 23}},
  };
  for (const auto& c : cases) {
    fs::remove(paths::UserPaths().GroupDir("settings-store.json"));
    if (c.settings) Settings(c.settings);
    // The links are fixed while the table is built, so the settings must be in place before this
    // call.
    auto t = NewTable();
    EXPECT_EQ(ids(t->hostHasVirtualizationSupport.DependsOn), c.host) << (c.settings ? c.settings : "none");
    EXPECT_EQ(ids(t->vmStartWorks.DependsOn), c.vmStart) << (c.settings ? c.settings : "none");
    EXPECT_EQ(ids(t->norvakEngineRunning.DependsOn), c.engine) << (c.settings ? c.settings : "none");
    EXPECT_EQ(ids(t->errorRoot.DependsOn), (std::vector<int64_t>{27, 28, 31, 3, 5, 37, 7, 10, 6, 30}));
    EXPECT_EQ(ids(t->warningRoot.DependsOn), (std::vector<int64_t>{33, 32}));
    // The mode changes the links between tests but not the tests themselves: the count is the same
    // in every row.
    EXPECT_EQ(t->All().size(), 30u);
  }
}

// A whole run of the table on a host where nothing of the product runs: every reachable test
// is reported once, the root names its first failing prerequisite, and the result is handed
// over to whoever takes it.
TEST_F(ChecksTest, TheTriggerRunsBothRootsAndHandsTheResultOver) {
  Settings(R"({"WslEngineEnabled": true})");
  auto site = httptest::Server::Start([](const httptest::RecordedRequest&) { return httptest::Reply{}; });
  ASSERT_TRUE(site.ok());
  // The loopback site lets the Internet check pass without a network, which gives the run one sure
  // pass among its failures.
  env_.Set("NORVAK_WEBSITE_URL", (*site)->URL());
  env_.Set("PATH", root + "/bin");
  SelfDiagnose sd;
  // Trigger runs in a task of its own so that this thread can be the one that takes the result.
  // The lambda holds sd by reference, so sd is declared first and outlives the task.
  base::Task trigger("trigger", [&] { sd.Trigger(base::Context::Background()); });
  auto r = sd.results().Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(sd.took().count(), 0);
  // The result is the error root's, whereas test 33 in the log hangs from the warning root:
  // together they show that both roots ran.
  EXPECT_EQ(r->Test.Result, "prereq failed: does the Norvak API work?") << r->Logs;
  EXPECT_NE(r->Logs.find("[PASS] ND0033: does the host have Internet access?\n"), std::string::npos) << r->Logs;
  EXPECT_NE(r->Logs.find("[FAIL] ND0017: can a VM be started? prereq failed: "), std::string::npos) << r->Logs;
  EXPECT_EQ(r->Logs.find("ND0020"), std::string::npos) << r->Logs;  // Hyper-V's feature is not of this mode
}

}  // namespace
}  // namespace norvak::medicor::selfdiagnose
