// corehost as separate processes on temporary folders: its three API servers answer our IPC
// client and real curl, a second instance steps aside, start-up failures end with their exit
// codes, SIGTERM stops it in order leaving nothing behind, the monitor reports a crash of the
// backend it runs, and a child it leaked is killed by the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/client.h"
#include "platform/pipe.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

struct RouteEntry {
  std::string Method;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(RouteEntry, (), (Method, Path))

TEST_F(CorehostTest, ServesItsThreeServersAndStopsInOrderLeavingNothing) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();

  // The Backend API: our client and real curl; a path that no group serves is not there.
  auto client = ipc::NewClient("e2e", kBackendPipe, "BackendAPI");
  std::vector<RouteEntry> routes;
  ASSERT_FALSE(client->GET("/", std::chrono::seconds(10), &routes));
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes[0].Path, "/ping");
  // Asked as soon as "/ping" answers, the list is already the whole router's.
  EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [](const RouteEntry& r) { return r.Path == "/app/settings"; }));
  base::Error missing = client->GET("/no-such-group/route", std::chrono::seconds(10));
  auto* status = base::As<httpstatus::HTTPError>(missing);
  ASSERT_NE(status, nullptr) << missing.Message();
  EXPECT_EQ(status->Code, 404);
  struct Call {
    const char* pipe;
    std::string path;
    std::string bodyPrefix;
    std::string code;
    std::string post = "";
  } calls[] = {
      {kBackendPipe, "/ping", "{\"serverTime\":", "200"},
      {kCLIPipe, "/", "[{\"Method\":\"GET\",\"Path\":\"/ping\"}", "200"},
      {kCLIPipe, "/engine/start", "", "404"},
      {kGUIPipe, "/devenvironments/check", "", "200"},
      {kGUIPipe, "/usage", "", "200"},
      // The port routes reach the backend's port manager: nothing is published yet.
      {kBackendPipe, "/forwards/list", "[]", "200"},
      // The cluster is off in the settings, so its stopped state is published as disabled.
      {kBackendPipe, "/kubernetes", "{\"content\":{\"mode\":\"kubeadm\",\"nodeCount\":1,\"progressMessage\":\"Kubernetes is stopped\",\"version\":\"v1.32.2\"}", "200"},
      // The VM's init reads it before it writes its run configuration; -telemetry is not given.
      {kBackendPipe, "/telemetry", "{\"systemTelemetryEnabled\":false,\"userId\":\"", "200"},
      // A settings change reaches every collaborator of the settings manager. It is one that needs
      // no VM restart: a restart waits for the engine's start, which lasts as long as the test.
      {kBackendPipe, "/app/settings", "{\"", "200", R"({"autoStart":true})"},
      // Unattended, the test routes are served; the debug routes look into the network even
      // before a VM connects.
      {kBackendPipe, "/tests/info", "", "200", R"({"name":"CorehostTest.ServesItsThreeServers"})"},
      {kBackendPipe, "/tests/cleanup", "", "200", "{}"},
      {kBackendPipe, "/network/tcp", "{}", "200"},
      {kBackendPipe, "/ping", "{\"serverTime\":", "200"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    auto [body, err] = curl(c.pipe, c.path, c.post);
    if (err) {  // the output tells why corehost did not answer
      for (pid_t ui : processesOf(NORVAK_DESKTOPUI_PATH, records_)) ::kill(ui, SIGKILL);
      ::kill(corehost.Pid(), SIGTERM);
      corehost.Wait().IgnoreError();
    }
    ASSERT_FALSE(err) << err.Message() << "\n" << out;
    const auto nl = body.rfind('\n');
    EXPECT_EQ(body.substr(nl + 1), c.code) << body;
    EXPECT_EQ(body.rfind(c.bodyPrefix, 0), 0u) << body;
    if (c.bodyPrefix.empty() && c.code == "200") {
      EXPECT_EQ(nl, 0u) << "an empty body: " << body;
    }
  }

  // The WebAssembly installation's steps stream to any caller; before an installation there is
  // none to send.
  {
    auto socket = platform::PipeSocketPath(kBackendPipe);
    ASSERT_TRUE(socket.ok());
    base::Command stream("curl", {"-sS", "-i", "-m", "2", "--unix-socket", *socket, "http://ipc/wasm/events"});
    auto [head, err] = stream.Output();  // ends with the time limit
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_EQ(head.find("data:"), std::string::npos) << head;
  }

  // The VM's log files have their folder from the start.
  EXPECT_TRUE(std::filesystem::is_directory(localDir() + "/log/vm"));

  // Unattended: the tray opens without the dashboard; the UI program learns nothing secret.
  ASSERT_TRUE(await([&] { return !uiLaunches().empty(); }));
  auto launch = uiLaunches().front();
  EXPECT_EQ(launch.Argv, (std::vector<std::string>{ui(), "--analytics-enabled=true", "--name=tray"}));
  EXPECT_NE(std::find(launch.Env.begin(), launch.Env.end(), "NORVAK_PIPE_DIR"), launch.Env.end());

  // The child programs it keeps running: worktable on its watchdog pipe, forgewatch bare.
  auto children = [&] {
    return std::pair{standins::launchrecord::Read(records_ + "/worktable.jsonl"),
                     standins::launchrecord::Read(records_ + "/forgewatch.jsonl")};
  };
  ASSERT_TRUE(await([&] { return !children().first.empty() && !children().second.empty(); }));
  EXPECT_EQ(children().first[0].Argv, (std::vector<std::string>{dir_.path() + "/app/resources/worktable.exe", "-watchdog"}));
  EXPECT_EQ(children().second[0].Argv, (std::vector<std::string>{dir_.path() + "/app/resources/forgewatch.exe"}));

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;

  // The exit path's order.
  const std::string text = log();
  const size_t analytics = text.find("shutting down analytics client");
  const size_t vital = text.find("shutting down vital services");
  const size_t unlocked = text.find("released the instance lock");
  ASSERT_NE(unlocked, std::string::npos) << text;
  EXPECT_LT(text.find("received Terminated, stopping"), analytics);
  EXPECT_LT(analytics, vital);
  EXPECT_LT(vital, unlocked);

  // Nothing left: no socket, no window, no lock held.
  for (const char* pipe : {kBackendPipe, kCLIPipe, kGUIPipe}) {
    auto socket = platform::PipeSocketPath(pipe);
    ASSERT_TRUE(socket.ok());
    EXPECT_NE(::access(socket->c_str(), F_OK), 0) << *socket;
  }
  EXPECT_NE(::access((root_ + "/.local/programdata/NorvakDesktop/vm-data/backend-api.sock").c_str(), F_OK), 0);
  EXPECT_TRUE(processesOf(ui(), records_).empty());
  EXPECT_TRUE(processesOf(NORVAK_WORKTABLE_PATH, records_).empty());
  EXPECT_TRUE(processesOf(NORVAK_FORGEWATCH_PATH, records_).empty());
  int fd = ::open((localDir() + "/backend.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A client of an event stream waits on the status line before it reads any event: every stream
// answers its head at once, whether or not its state has changed since the backend started.
TEST_F(CorehostTest, EveryEventStreamSendsItsHeadAtOnce) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  for (const char* path : {"/install/events", "/kubernetes/events", "/kubernetes/dashboard/events", "/pause/events",
                           "/syncwright/file-shares/stream", "/notify/messagebox/events"}) {
    SCOPED_TRACE(path);
    // The streams never end by themselves: curl's time limit ends each one after its head.
    base::Command c("curl", {"-sS", "-N", "-m", "2", "-D", "-", "-o", "/dev/null", "--unix-socket", *socket,
                             std::string("http://ipc") + path});
    auto [head, err] = c.Output();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head << "\n" << err.Message();
  }
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// A child that outlived a killed corehost (a worktable that hangs instead of ending with its
// watchdog pipe) is killed by the next start, while processes that merely hold a recorded pid,
// or run the same program since, are left alone.
TEST_F(CorehostTest, TheNextStartKillsALeakedChildAndNothingElse) {
  const std::string tasks = localDir() + "/tasks";
  const std::string worktable = dir_.path() + "/app/resources/worktable.exe";
  auto records = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
      if (e.path().extension() == ".json") names.push_back(e.path().filename());
    }
    return names;
  };
  std::string out;
  base::Command& first = start({"run", "-unattended"}, &out, {"NORVAK_STANDIN_WORKTABLE_LINGER=1"});
  ping();
  ASSERT_TRUE(await([&] { return records().size() == 1; })) << out;
  const pid_t leaked = std::stoi(records()[0]);
  ASSERT_EQ(processesOf(NORVAK_WORKTABLE_PATH, records_), std::vector<pid_t>{leaked});
  ::kill(first.Pid(), SIGKILL);
  // Its tray window holds its captured output open.
  for (pid_t window : processesOf(ui(), records_)) ::kill(window, SIGKILL);
  first.Wait().IgnoreError();
  // Its watchdog pipe has closed, but this worktable hangs on.
  ASSERT_EQ(processesOf(NORVAK_WORKTABLE_PATH, records_), std::vector<pid_t>{leaked});

  // A pid now held by another program, and one held by a later process of the same program.
  base::Command other("sleep", {"600"});
  ASSERT_FALSE(other.Start());
  base::Command later(NORVAK_WORKTABLE_PATH);
  later.Env = std::vector<std::string>{};
  ASSERT_FALSE(later.Start());
  std::ofstream(tasks + "/" + std::to_string(other.Pid()) + ".json")
      << R"({"Pid":)" << other.Pid() << R"(,"Command":")" << worktable << R"("})";
  std::ofstream(tasks + "/" + std::to_string(later.Pid()) + ".json")
      << R"({"Pid":)" << later.Pid() << R"(,"Command":")" << worktable << R"(","Started":"an-earlier-boot/1"})";

  std::string out2;
  base::Command& second = start({"run", "-unattended"}, &out2);
  ping();
  EXPECT_TRUE(await([&] {
    for (pid_t p : processesOf(NORVAK_WORKTABLE_PATH, records_)) {
      if (p == leaked) return false;
    }
    return true;
  }));
  const std::string text = log();
  EXPECT_NE(text.find("found leaked process " + worktable + " (pid " + std::to_string(leaked) + ")"), std::string::npos)
      << text;
  for (pid_t decoy : {other.Pid(), later.Pid()}) {
    EXPECT_NE(text.find("references Pid " + std::to_string(decoy) + " but paths differ"), std::string::npos) << text;
    EXPECT_EQ(::kill(decoy, 0), 0) << decoy;
    EXPECT_FALSE(std::filesystem::exists(tasks + "/" + std::to_string(decoy) + ".json"));
  }
  ::kill(second.Pid(), SIGTERM);
  second.Wait().IgnoreError();
  EXPECT_EQ(second.ExitCode(), 0) << out2;
  // The killed child's record goes at the start after; this run's own child's went with it.
  EXPECT_EQ(records(), std::vector<std::string>{std::to_string(leaked) + ".json"});
}

// A backend that is killed outright leaves no child behind: its windows and forgewatch end
// with it, worktable on its watchdog pipe.
TEST_F(CorehostTest, ChildrenEndWithAKilledBackend) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  const std::vector<std::string> programs = {ui(), NORVAK_FORGEWATCH_PATH, NORVAK_WORKTABLE_PATH};
  ASSERT_TRUE(await([&] {
    return std::all_of(programs.begin(), programs.end(), [&](auto& p) { return !processesOf(p, records_).empty(); });
  })) << out;
  ::kill(corehost.Pid(), SIGKILL);
  std::vector<pid_t> left;
  EXPECT_TRUE(await(
      [&] {
        left = e2e::processesMarked(records_);
        std::erase(left, corehost.Pid());
        return left.empty();
      },
      std::chrono::seconds(20)))
      << "still running: " << ::testing::PrintToString(left);
}

TEST_F(CorehostTest, SecondInstanceAsksForTheDashboardAndExitsZero) {
  std::string first_out, second_out;
  base::Command& first = start({"run", "-unattended"}, &first_out);
  ping();
  base::Command& second = start({"run"}, &second_out);
  second.Wait().IgnoreError();
  EXPECT_EQ(second.ExitCode(), 0) << second_out;
  EXPECT_NE(second_out.find("backend server is already running"), std::string::npos) << second_out;
  // The window outlives the second instance, which does not wait for it.
  EXPECT_TRUE(await([&] {
    for (const auto& l : uiLaunches()) {
      if (l.Argv.size() == 3 && l.Argv[1] == "--name=dashboard" && l.Argv[2] == "--reason=with-frontend") return true;
    }
    return false;
  }));
  // The first one still serves.
  ping();
  ::kill(first.Pid(), SIGTERM);
  first.Wait().IgnoreError();
  EXPECT_EQ(first.ExitCode(), 0) << first_out;
}

TEST_F(CorehostTest, StartFailuresEndWithTheirCodes) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root, const std::string& local, const std::string& pipes)> prepare;
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      // Initialisation: the local data folder cannot be made.
      {"InitFails",
       [](const std::string& root, const std::string&, const std::string&) {
         std::filesystem::create_directories(root + "/.local/share");
         std::ofstream(root + "/.local/share/Norvak") << "a file";
       },
       {"run", "-unattended"}, 151, "initializing backend: "},
      // A vital task cannot take its pipe.
      {"VitalTaskFails",
       [](const std::string&, const std::string&, const std::string& pipes) {
         std::filesystem::create_directories(std::filesystem::path(pipes).parent_path());
         std::ofstream(pipes) << "a file";
       },
       {"run", "-unattended"}, 150, "starting services: "},
      // The stale error file cannot be removed.
      {"ErrorFileStuck",
       [](const std::string&, const std::string& local, const std::string&) {
         std::filesystem::create_directories(local + "/backend.error.json/inside");
       },
       {"run", "-unattended"}, 150, "removing "},
      // The VM log folder cannot be made.
      {"VMLogFolderBlocked",
       [](const std::string&, const std::string& local, const std::string&) {
         std::filesystem::create_directories(local + "/log");
         std::ofstream(local + "/log/vm") << "a file";
       },
       {"run", "-unattended"}, 150, "configuring logs: creating "},
      // The Windows engine's pipe cannot be taken: the engine API proxy's task says which one.
      {"WindowsEnginePipeTaken",
       [](const std::string&, const std::string&, const std::string& pipes) {
         std::filesystem::create_directories(pipes + "/norvakDesktopWindowsEngine/inside");
         ::chmod(pipes.c_str(), 0700);
       },
       {"run", "-unattended"}, 150, "setting up windows norvak api proxy listener: "},
      {"MalformedFlag", [](const std::string&, const std::string&, const std::string&) {},
       {"run", "-unattended=maybe"}, 151, "failed to parse args:invalid boolean value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/.local/share");
    std::filesystem::remove_all(dir_.path() + "/pipes");
    c.prepare(root_, localDir(), dir_.path() + "/pipes");
    std::string out;
    base::Command& corehost = start(c.args, &out);
    corehost.Wait().IgnoreError();
    EXPECT_EQ(corehost.ExitCode(), c.code) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
}

TEST_F(CorehostTest, ErrorWindowShowsAFailedStart) {
  // Not unattended: the error window opens on its pipe and the user's answer ends the start.
  std::filesystem::create_directories(localDir() + "/backend.error.json/inside");
  std::string out;
  base::Command& corehost = start({"run", "-with-frontend=false"}, &out, {"NORVAK_STANDIN_ERROR_ACTION=Quit"});
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 150) << out;
  auto launches = uiLaunches();
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].Argv.size(), 3u);
  EXPECT_EQ(launches[0].Argv[1], "--name=error-dialog");
  EXPECT_EQ(launches[0].Argv[2], std::string("--socket=") + R"(\\.\pipe\errorReporter)");
  EXPECT_NE(log().find("S<-C"), std::string::npos);
  EXPECT_NE(log().find("POST /action"), std::string::npos) << log();
}

// The Windows-containers mode asks the privileged service for its two features before it starts
// anything. This host has no Containers feature: the start fails with the reason, the error
// window shows its recovery, quitting there ends the backend, and the service is never asked to
// start the engine. With the features in place the engine is started and the service's refusal
// is the reason.
TEST_F(CorehostTest, TheWindowsContainersModeChecksItsFeaturesBeforeTheEngineStarts) {
  struct Case {
    const char* name;
    const char* host;  // the service's host file; empty: this host as it is
    std::string failure;
    std::string title;  // the error window's; empty: the unhandled error's
  } cases[] = {
      {"ContainersMissing", "",
       "checking preconditions: windows containers are not supported by your Windows version, check the "
       "documentation for the minimum requirements",
       "Norvak Desktop - Windows containers not supported"},
      {"FeaturesInPlace", R"({"features": {"Microsoft-Hyper-V": "enabled", "Containers": "enabled"}})",
       "starting windows containers: ", ""},
  };
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "UseWindowsContainers": true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(service_->HostFile());
    if (*c.host) service_->SetHost(c.host);
    service_->ClearRecord();
    std::filesystem::remove(records_ + "/error-windows.jsonl");
    std::filesystem::remove(localDir() + "/log/host/corehost.log");
    std::string out;
    base::Command& corehost = start({"run", "-with-frontend=false"}, &out, {"NORVAK_STANDIN_ERROR_ACTION=Quit"});
    (void)corehost.Wait();
    // Quitting is the user's choice: the backend ends as it ends on any other request to quit.
    EXPECT_EQ(corehost.ExitCode(), 0) << out;
    EXPECT_TRUE(base::Contains(out, c.failure)) << out;
    const std::string shown = readFile(records_ + "/error-windows.jsonl");
    EXPECT_TRUE(base::Contains(shown, c.title.empty() ? "\"unhandled\":true" : "\"title\":\"" + c.title + "\""))
        << shown;
    EXPECT_TRUE(base::Contains(log(), "user selected recovery action: Quit")) << log();
    // The mode manager found the service running and set it to start with the system; then the
    // engine asked for its features.
    const std::vector<std::string> routes = service_->Routes();
    EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.begin() + std::min<size_t>(routes.size(), 3)),
              (std::vector<std::string>{"/windowscontainers/is-running", "/startmode/auto", "/windowsfeatures/check"}));
    const auto asked = service_->Bodies("/windowsfeatures/check");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(base::Contains(asked[0], R"([{"Description":"Hyper-V Platform","Name":"Microsoft-Hyper-V"},)"
                                         R"({"Description":"Containers","Name":"Containers"}])"))
        << asked[0];
    const auto starts = service_->Bodies("/windowscontainers/start");
    EXPECT_EQ(starts.size(), c.title.empty() ? 1u : 0u) << base::Join(routes, " ");
    // The default daemon configuration, and the user's certificates folder.
    if (!starts.empty()) {
      EXPECT_TRUE(base::Contains(starts[0], R"("daemonJSON":"{\"experimental\":false}")")) << starts[0];
      EXPECT_TRUE(base::Contains(starts[0], R"("userCertsDir":")" + root_ + R"(/.norvak/certs.d")")) << starts[0];
    }
  }
}

// The Hyper-V mode needs the privileged service. One that is not running is offered to the user
// to start before any engine request; quitting there ends the backend and nothing was asked of
// the service but whether Windows containers run.
TEST_F(CorehostTest, AServiceThatIsNotRunningIsOfferedToTheUserBeforeTheEngineStarts) {
  const std::string row = service_->WmiDir() + "/Win32_Service/wardhold.json";
  const std::string stopped = R"({"Name": "wardhold", "State": "Stopped", "StartMode": "demand"})";
  std::ofstream(row) << stopped;
  std::string out;
  base::Command& corehost = start({"run", "-with-frontend=false"}, &out, {"NORVAK_STANDIN_ERROR_ACTION=Quit"});
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  const std::string shown = readFile(records_ + "/error-windows.jsonl");
  EXPECT_TRUE(base::Contains(shown, R"("title":"Privileged helper service is not running")")) << shown;
  EXPECT_TRUE(base::Contains(shown, R"("actions":["Start service","Quit"])")) << shown;
  EXPECT_EQ(service_->Routes(), std::vector<std::string>{"/windowscontainers/is-running"});
  EXPECT_EQ(readFile(row), stopped);  // its start mode untouched
}

// A proxy address with a password in the settings store, or in the legacy settings file that
// the first start converts, does not stop the start: the password moves to the credential store
// the settings name, the store keeps the address without it, and SIGTERM then stops the backend
// as it stops any other.
TEST_F(CorehostTest, AProxyPasswordInTheSettingsMovesToTheCredentialStore) {
  struct Case {
    const char* file;
    const char* content;
  } cases[] = {
      {"settings-store.json", R"({"SettingsVersion": 42, "WslEngineEnabled": false,
         "CredentialHelper": "plaintext", "overrideProxyHttp": "http://user:pass@127.0.0.1:9"})"},
      {"settings.json", R"({"settingsVersion": 42, "wslEngineEnabled": false,
         "credentialHelper": "plaintext", "overrideProxyHttp": "http://user:pass@127.0.0.1:9"})"},
  };
  const std::string dir = root_ + "/.config/Norvak";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(dir + "/settings-store.json");
    std::filesystem::remove(dir + "/settings.json");
    auto passwords = [&] {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
        if (e.path().filename() == "plaintext-passwords.json") return e.path().string();
      }
      return std::string();
    };
    if (auto earlier = passwords(); !earlier.empty()) std::filesystem::remove(earlier);
    std::ofstream(dir + "/" + c.file) << c.content;
    std::string out;
    base::Command& corehost = start({"run", "-unattended"}, &out);
    ping();
    // The converted store is written again in the store's own form once the settings are loaded,
    // which may come after the first answer.
    std::string saved;
    EXPECT_TRUE(await([&] {
      saved = readFile(dir + "/settings-store.json");
      return base::Contains(saved, R"("OverrideProxyHTTP": "http://127.0.0.1:9")");
    })) << saved;
    EXPECT_FALSE(base::Contains(saved, "pass")) << saved;
    const std::string where = passwords();
    const std::string kept = where.empty() ? "" : readFile(where);
    EXPECT_TRUE(base::Contains(kept, "\"http://127.0.0.1:9\"")) << kept;
    EXPECT_TRUE(base::Contains(kept, base::Base64Encode("user:pass"))) << kept;
    EXPECT_FALSE(base::Contains(log(), "user:pass")) << log();
    ::kill(corehost.Pid(), SIGTERM);
    corehost.Wait().IgnoreError();
    EXPECT_EQ(corehost.ExitCode(), 0) << out;
  }
}

// A failed start shows its error and waits for the user's answer; a user who is away does not
// keep SIGTERM from stopping the backend.
TEST_F(CorehostTest, SIGTERMEndsAFailedStartThatWaitsForTheUser) {
  std::filesystem::create_directories(localDir() + "/backend.error.json/inside");
  std::string out;
  base::Command& corehost = start({"run", "-with-frontend=false"}, &out, {"NORVAK_STANDIN_ERROR_AWAY=1"});
  ASSERT_TRUE(await([&] {
    auto launches = uiLaunches();
    return !launches.empty() && launches[0].Argv.size() > 1 && launches[0].Argv[1] == "--name=error-dialog";
  })) << out;
  // The window has the error: it is waiting for its answer.
  ASSERT_TRUE(await([&] { return base::Contains(log(), "GET /error"); })) << log();
  // A backend that will not serve holds no caller meanwhile: its pipe is closed.
  auto [pong, refused] = curl(kBackendPipe, "/ping");
  EXPECT_TRUE(refused) << "the failed backend still answers: " << pong;
  std::atomic<bool> exited{false};
  std::thread waiter([&] {
    corehost.Wait().IgnoreError();
    exited = true;
  });
  ::kill(corehost.Pid(), SIGTERM);
  const bool ended = await([&] { return exited.load(); }, std::chrono::seconds(20));
  if (!ended) ::kill(corehost.Pid(), SIGKILL);
  waiter.join();
  EXPECT_TRUE(ended) << "corehost still waited for the error window 20 s after SIGTERM\n" << log();
}

TEST_F(CorehostTest, MonitorRunsTheBackendAndReportsItsCrash) {
  std::string out;
  base::Command& monitor = start({"-unattended"}, &out);
  ping();
  // The backend is the monitor's child, started with `run` in front of the monitor's flags.
  pid_t backend = 0;
  ASSERT_TRUE(await([&] {
    for (pid_t p : processesOf(NORVAK_COREHOST_PATH, records_)) {
      if (p != monitor.Pid()) backend = p;
    }
    return backend != 0;
  }));
  std::string cmdline = readFile("/proc/" + std::to_string(backend) + "/cmdline");
  // The program's own path may hold blanks: its arguments start after its NUL.
  cmdline.erase(0, cmdline.find('\0') + 1);
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline, "run -unattended ");
  // The backend answers before its last start step (the sign-in check) has logged its end.
  const std::string monitorLog = localDir() + "/log/host/monitor.log";
  EXPECT_TRUE(await([&] { return readFile(monitorLog).find("backend started") != std::string::npos; }));

  ::kill(backend, SIGABRT);
  monitor.Wait().IgnoreError();
  EXPECT_EQ(monitor.ExitCode(), 128 + SIGABRT) << out;
  const std::string text = readFile(monitorLog);
  EXPECT_NE(text.find("] starting " + std::filesystem::canonical(NORVAK_COREHOST_PATH).string() + " run -unattended\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] backend failed: signal: aborted"), std::string::npos) << text;
  // The backend's own lines reached the monitor's log.
  EXPECT_NE(text.find("backend started"), std::string::npos);
}

// The settings folder on a small file system of its own that fills up: a change the backend
// cannot store is refused with the reason, and the stored settings stay as they were.
TEST_F(CorehostTest, ASettingsChangeOnAFullDiskIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string settings = root_ + "/.config/Norvak";
  const std::string stored = readFile(settings + "/settings-store.json");
  ASSERT_EQ(::mount("tmpfs", settings.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{settings};
  std::ofstream(settings + "/settings-store.json") << stored;

  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  // Every free block taken.
  {
    std::ofstream filler(settings + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const std::string before = readFile(settings + "/settings-store.json");
  auto [body, err] = curl(kBackendPipe, "/app/settings", R"({"autoStart":true})");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  EXPECT_TRUE(base::HasSuffix(body, "\n500")) << body;
  EXPECT_TRUE(base::Contains(body, "no space left on device")) << body;
  EXPECT_EQ(readFile(settings + "/settings-store.json"), before);

  // With room again the same change is stored.
  std::filesystem::remove(settings + "/filler");
  auto [again, againErr] = curl(kBackendPipe, "/app/settings", R"({"autoStart":true})");
  ASSERT_FALSE(againErr) << againErr.Message() << "\n" << out;
  EXPECT_TRUE(base::HasSuffix(again, "\n200")) << again;
  EXPECT_TRUE(base::Contains(readFile(settings + "/settings-store.json"), "\"AutoStart\": true"));
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
}

// The backend's channel followers (the settings and start-up key watchers, the stream
// forwarders, the events broker, the HTTP proxy's listeners) and the connections of the guest
// services waiting for the VM wait as registrations on the event loop: an idle backend holds no
// thread of theirs, and what they follow still reaches a client.
TEST_F(CorehostTest, TheIdleBackendsChannelFollowersHoldNoThread) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  awaitEngineStarting();  // the guest services' pipes are listened on again by then
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // Clients of guest services while there is no VM: each connection waits up to 10 s for it.
  std::vector<std::unique_ptr<netconn::FdConn>> waiting;
  for (const char* pipe : {R"(\\.\pipe\norvakStats)", R"(\\.\pipe\norvakDnsForwarder)", R"(\\.\pipe\imageInspector)"}) {
    auto c = platform::DialPipe(base::Context::Background(), pipe);
    ASSERT_TRUE(c.ok()) << pipe << ": " << c.error().Message();
    ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\n\r\n", 18).ok());
    waiting.push_back(std::move(*c));
  }
  const auto connected = std::chrono::steady_clock::now();
  // A subscriber starts the engine events' broker, which then follows its channels too.
  base::Command events("curl", {"-sS", "-N", "-m", "2", "-o", "/dev/null", "--unix-socket", *socket,
                                "http://ipc/engine/events"});
  events.Output().IgnoreError();
  // Thread names are cut at 15 characters. Beside the followers, the supervised tasks that only
  // wait for a timer, a channel, a descriptor or the VM, and gRPC's pools (no client has called).
  const std::vector<std::string> followers = {
      "httpclient sett", "registry startu", "ipcstream forwa", "ipcstream reade", "pause state",     "sse broker",
      "vetgate vm upda", "vetgate logins",  "HTTP proxy for ", "httpproxy",       "auth login info", "RAM policy upda",
      "CLI context wat", "Volume Backup S", "watch for Norva", "spinwatcher",     "VM stats",        "tunnelry data c",
      "syncwright hous", "services",        "event_engine",    "nexting_thread",  "timer_manager",   "grpc_global_tim",
      // The engine's event followers: the resyncer's, the idle monitor's, the image tracker's.
      "Norvak Resyncer", "Idle monitor",    "Trusted Images ", "engine events",   "resyncer",        "image tracker",
      // The compliance reporter (no sign-in here, so no reload task shares the cut name).
      "admin-settings-",
      // The guest-service connections waiting for the VM, the remote flag watcher.
      "vm service conn", "remote features",
      // The VM log copiers and the process-control service's event stream, waiting for the VM.
      "VM logs reader", "VM log file wri", "event stream /",
      // The modules server waiting for its first caller, the container events tracker, the
      // development environments' server waiting for its child.
      "Modules Server", "Container Event", "Development env",
      // The telemetry collector's timers.
      "compose cmd win", "compose project", "flag metrics ex", "OTel manager",    "otel collector",
      // The plug-in daemons' manager: their flags and the active context are followed.
      "Cloud manager",
      // The extension manager's server and its wait for the socket forwarding.
      "Extensions mana", "extension socke",
      // The marketplace's fetches and its lazy update, which end with the update.
      "marketplace fet", "marketplace upd",
      // The copier of a child's output lines into the log. The engine's first start waits on a
      // worker of its own for a VM that never links here; the engines' watcher comes only after it.
      "log writer",
      // The file-synchronisation daemon and its followers of the shares and the containers.
      "syncwright daem", "syncwright shar", "syncwright cont", "syncwright publ",
      // The update checker's followers of its settings and flags and its timer between checks, and
      // the closer of an HTTP client's idle connections.
      "update settings", "update feature ", "update periodic", "idle conn janit",
      // forgewatch's supervisor waits for its child's exit and its wishes on its own task alone.
      "errgroup",
      // The engine API proxy's control server follows the published lock state.
      "proxy-control c"};
  const std::string tasks = "/proc/" + std::to_string(corehost.Pid()) + "/task";
  auto threadsOf = [&](const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string name = readFile(it->path().string() + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      for (const auto& f : prefixes) {
        if (name.rfind(f, 0) == 0) found.push_back(name);
      }
    }
    return found;
  };
  std::vector<std::string> held;
  const bool none = await(
      [&] {
        held = threadsOf(followers);
        return held.empty();
      },
      std::chrono::seconds(15));
  EXPECT_TRUE(none) << "threads of followers: " << base::Join(held, ", ");
  // Judged while the guest-service connections still wait (a thread each held them for 10 s).
  if (std::chrono::steady_clock::now() - connected < std::chrono::seconds(8)) {
    EXPECT_TRUE(await([&] { return threadsOf({"vm service conn"}).empty(); }, std::chrono::seconds(1)))
        << base::Join(threadsOf({"vm service conn"}), ", ");
  }
  waiting.clear();
  // A lock's event reaches the proxy control stream through its forwarding watch.
  auto [locked, lockErr] = curl(kBackendPipe, "/proxy/lock", R"({"timeout":9000000000})");
  ASSERT_FALSE(lockErr) << lockErr.Message() << "\n" << out;
  base::Command follow("curl", {"-sS", "-N", "-m", "2", "--unix-socket", *socket, "http://ipc/proxy-control"});
  auto [lines, err] = follow.Output();
  err.IgnoreError();  // curl ends the stream itself, with its time-out status
  EXPECT_NE(lines.find("\"Locked\":true"), std::string::npos) << locked << "\n" << lines << "\n" << out;
  // The engine API proxy's control server answers on its own pipe, where diagnostics reach it.
  auto [stacks, stacksErr] = curl(R"(\\.\pipe\norvakWindowsAPIProxyControl)", "/debug/stacks");
  EXPECT_FALSE(stacksErr) << stacksErr.Message() << "\n" << out;
  EXPECT_NE(stacks.find("task 1 ["), std::string::npos) << stacks.substr(0, 500);
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
