// corehost as separate processes on temporary folders: its three API servers answer our IPC
// client and real curl, a second instance steps aside, start-up failures end with their exit
// codes, SIGTERM stops it in order leaving nothing behind, the monitor reports a crash of the
// backend it runs; a namespace playing the VM gets its network over corehost's Ethernet pipe.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/telemetry/otlptest/receiver.h"
#include "sync/pkg/service/daemon/daemon.h"
#include "sync/pkg/service/rpc/rpc_testing.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "common/cmd/corehost/internal/auth/authentication/authentication.h"
#include "standins/cloud/cloud.h"
#include "standins/flags/flags.h"
#include "common/cmd/corehost/internal/update/nginx_testing.h"
#include "common/cmd/corehost/internal/update/signing_testing.h"
#include "standins/launchrecord/launchrecord.h"
#include "standins/registry/registry.h"
#include "standins/wardhold/wardhold_testing.h"
#include "common/pkg/wardholdclient/client.h"
#include "tests/process_scan.h"

namespace norvak {
namespace {

constexpr const char* kBackendPipe = R"(\\.\pipe\norvakBackendApiServer)";
constexpr const char* kCLIPipe = R"(\\.\pipe\norvak_cli)";
constexpr const char* kGUIPipe = R"(\\.\pipe\norvakGuiApiServer)";

struct RouteEntry {
  std::string Method;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(RouteEntry, (), (Method, Path))

using e2e::await;
using e2e::processesOf;
using e2e::readFile;

class CorehostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path() + "/root";
    records_ = dir_.path() + "/records";
    std::filesystem::create_directories(records_);
    std::filesystem::create_directories(dir_.path() + "/app/frontend");
    // A UI program of this installation's own: closing the UI closes every process of it.
    e2e::installProgram(NORVAK_DESKTOPUI_PATH, ui());
    std::filesystem::create_directories(dir_.path() + "/app/resources");
    std::filesystem::create_symlink(NORVAK_WORKTABLE_PATH, dir_.path() + "/app/resources/worktable.exe");
    std::filesystem::create_directories(dir_.path() + "/app/resources/bin");
    std::filesystem::create_symlink(NORVAK_CLI_PATH, dir_.path() + "/app/resources/bin/norvak.exe");
    std::filesystem::create_symlink(NORVAK_FORGEWATCH_PATH, dir_.path() + "/app/resources/forgewatch.exe");
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    env_.Set("NORVAK_FOLDERS_ROOT", root_);
    env_.Unset("NORVAK_REGISTRY_DIR");
    env_.Unset("DEVHOME");
    // The client's log lines land in this test's folder too.
    env_.Set("LOCALAPPDATA", dir_.path() + "/client");
    // These runs want no engine: the settings choose the Hyper-V mode, which this machine does not build.
    std::filesystem::create_directories(root_ + "/.config/Norvak");
    std::ofstream(root_ + "/.config/Norvak/settings-store.json") << R"({"SettingsVersion": 42, "WslEngineEnabled": false})";
    // The stand-in Windows host: its version, and the installed application's UI program.
    base::Command winhost(NORVAK_WINHOST_PATH, {dir_.path() + "/app"});
    ASSERT_FALSE(winhost.Run());
  }

  void TearDown() override {
    // The UI stand-ins go first: they hold corehost's captured output open, so waiting for a
    // corehost killed after a failed check would otherwise wait for them.
    for (const std::string& program : {ui(), std::string(NORVAK_WORKTABLE_PATH), std::string(NORVAK_FORGEWATCH_PATH)}) {
      for (pid_t p : processesOf(program, records_)) ::kill(p, SIGKILL);
    }
    // Whatever else this test's programs started, also a window whose start a killed corehost
    // left half done.
    (void)await(
        [&] {
          size_t others = 0;
          for (pid_t p : e2e::processesMarked(records_)) {
            if (std::none_of(started_.begin(), started_.end(), [p](auto& c) { return c->Pid() == p; })) {
              ::kill(p, SIGKILL);
              ++others;
            }
          }
          return others == 0;
        },
        std::chrono::seconds(10));
    for (auto& p : started_) {
      if (p->Pid() > 0 && p->ExitCode() < 0 && p->TermSignal() == 0) {
        ::kill(p->Pid(), SIGKILL);
        (void)p->Wait();
      }
    }
  }

  // corehost with `args` (begin with "run" for the backend itself); output kept in *out.
  base::Command& start(std::vector<std::string> args, std::string* out, std::vector<std::string> extraEnv = {}) {
    auto cmd = std::make_unique<base::Command>(NORVAK_COREHOST_PATH, std::move(args));
    cmd->Env = std::vector<std::string>{
        "NORVAK_PIPE_DIR=" + dir_.path() + "/pipes",
        "NORVAK_FOLDERS_ROOT=" + root_,
        "NORVAK_STANDIN_RECORDS=" + records_,
        "PATH=/usr/bin:/bin",
    };
    cmd->Env->insert(cmd->Env->end(), extraEnv.begin(), extraEnv.end());
    // A home of the test's own: corehost's start-up writes the command-line configuration there.
    if (std::none_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) { return e.starts_with("HOME="); })) {
      cmd->Env->push_back("HOME=" + root_);
    }
    cmd->Stdout = base::Stdio::Capture(out);
    cmd->Stderr = base::Stdio::Capture(out);
    EXPECT_FALSE(cmd->Start());
    started_.push_back(std::move(cmd));
    return *started_.back();
  }

  void ping(const char* pipe = kBackendPipe) {
    auto client = ipc::NewClient("e2e", pipe, "BackendAPI");
    ipc::PingResponse answer;
    ASSERT_FALSE(client->GET("/ping", std::chrono::seconds(30), &answer));
    EXPECT_GT(answer.ServerTime, 0);
  }

  // A GET, or a POST of body when there is one.
  std::pair<std::string, base::Error> curl(const char* pipe, const std::string& path, const std::string& body = "") {
    auto socket = platform::PipeSocketPath(pipe);
    EXPECT_TRUE(socket.ok());
    std::vector<std::string> args = {"-sS", "-w", "\n%{http_code}", "--unix-socket", *socket};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    return c.Output();
  }

  // A stand-in's authority among the user's trusted roots, as its DER bytes.
  void trustAuthority(const std::string& pem, const std::string& name) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(ca, &der);
    X509_free(ca);
    std::filesystem::create_directories(root_ + "/.local/certstores/Root");
    std::ofstream(root_ + "/.local/certstores/Root/" + name + ".cer", std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
  }

  std::string localDir() { return root_ + "/.local/share/Norvak"; }
  std::string ui() { return dir_.path() + "/app/frontend/Norvak Desktop.exe"; }
  std::string log() { return readFile(localDir() + "/log/host/corehost.log"); }
  std::vector<standins::launchrecord::Launch> uiLaunches() {
    return standins::launchrecord::Read(records_ + "/desktopui.jsonl");
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string root_, records_;
  std::vector<std::unique_ptr<base::Command>> started_;
};

TEST_F(CorehostTest, ServesItsThreeServersAndStopsInOrderLeavingNothing) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();

  // The Backend API: our client and real curl; a route of a group not built yet is not there.
  auto client = ipc::NewClient("e2e", kBackendPipe, "BackendAPI");
  std::vector<RouteEntry> routes;
  ASSERT_FALSE(client->GET("/", std::chrono::seconds(10), &routes));
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes[0].Path, "/ping");
  base::Error missing = client->GET("/diagnostics/status", std::chrono::seconds(10));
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
      // The VM's init reads it before it writes its run configuration; -telemetry is not given.
      {kBackendPipe, "/telemetry", "{\"systemTelemetryEnabled\":false,\"userId\":\"", "200"},
      // A settings change reaches every collaborator of the settings manager.
      {kBackendPipe, "/app/settings", "{\"", "200", R"({"cpus":3,"autoStart":true})"},
      {kBackendPipe, "/ping", "{\"serverTime\":", "200"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    auto [body, err] = curl(c.pipe, c.path, c.post);
    if (err) {  // the output tells why corehost did not answer
      for (pid_t ui : processesOf(NORVAK_DESKTOPUI_PATH, records_)) ::kill(ui, SIGKILL);
      ::kill(corehost.Pid(), SIGTERM);
      (void)corehost.Wait();
    }
    ASSERT_FALSE(err) << err.Message() << "\n" << out;
    const auto nl = body.rfind('\n');
    EXPECT_EQ(body.substr(nl + 1), c.code) << body;
    EXPECT_EQ(body.rfind(c.bodyPrefix, 0), 0u) << body;
    if (c.bodyPrefix.empty() && c.code == "200") {
      EXPECT_EQ(nl, 0u) << "an empty body: " << body;
    }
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
  (void)corehost.Wait();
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

// The usage analytics of the running backend: counters reported over the API reach the heartbeat
// that a request has sent, the last heartbeat goes out at shutdown, and with system telemetry on
// every API request is counted and timed at the collector's socket.
TEST_F(CorehostTest, TheHeartbeatCarriesTheReportedUsageOnRequestAndAtShutdown) {
  std::mutex m;
  std::vector<base::json::Any> events;
  auto analytics = httpclient::httptest::Server::Start([&](const httpclient::httptest::RecordedRequest& r) {
    if (r.Target != "/v1/batch") return httpclient::httptest::Reply{404, {}, ""};
    auto doc = base::json::Any::parse(r.Body, nullptr, false);
    std::lock_guard lock(m);
    if (doc.is_object() && doc.contains("batch")) {
      for (const auto& e : doc["batch"]) events.push_back(e);
    }
    return httpclient::httptest::Reply{200, {}, "{}"};
  });
  ASSERT_TRUE(analytics.ok());
  const std::string port = (*analytics)->Addr().substr((*analytics)->Addr().rfind(':') + 1);
  const std::string socketDir = localDir() + "/run";
  std::filesystem::create_directories(socketDir);
  telemetry::otlptest::Receiver collector(socketDir + "/systemTelemetryOtlpHttp.sock");
  // The usage-event tracker stamps every event with the installation's version.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";

  std::string out;
  // CI: the flag service is not asked, so the transport to the loopback service stays on.
  base::Command& corehost = start({"run", "-unattended", "-telemetry", "-analytics-port", port}, &out, {"CI=1"});
  ping();
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/usage", R"({"command":"ContainerStartCliLinux"})"},
           {"/usage", R"({"command":"ContainerStartCliLinux","count":2})"},
           {"/usage", R"({"command":"build","source":"cli","status":"ok","durationSecs":1.5})"},
           {"/analytics/track/oom-kills", ""},
           {"/usage/send", ""}}) {
    auto [answer, err] = curl(kBackendPipe, path, body.empty() ? "{}" : body);
    ASSERT_FALSE(err) << path << ": " << err.Message() << "\n" << out;
    EXPECT_EQ(answer.substr(answer.rfind('\n') + 1), "200") << path << ": " << answer;
  }
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;

  auto find = [&](const std::string& reason) -> base::json::Any {
    std::lock_guard lock(m);
    for (const auto& e : events) {
      if (e.value("event", "") == "dailyHeartbeat" && e["properties"].value("generated_at", "") == reason) return e;
    }
    return nullptr;
  };
  ASSERT_TRUE(await([&] { return !find("shutdown").is_null(); }, std::chrono::seconds(30)))
      << "no shutdown heartbeat among " << events.size() << " events\n" << out << "\n" << log();
  auto requested = find("request");
  ASSERT_FALSE(requested.is_null());
  EXPECT_EQ(requested["properties"]["containerStartCliLinux"], 3);
  EXPECT_EQ(requested["properties"]["oomKills"], 1);
  EXPECT_GT(requested["properties"]["appRunningSince"].get<double>(), 0);
  // The host's and the settings' collectors registered by the analytics client.
  EXPECT_GT(requested["properties"]["hostLogicalCPUs"].get<int64_t>(), 0);
  EXPECT_EQ(requested["properties"]["automaticUpdates"], true);
  EXPECT_EQ(requested["properties"]["reportCacheSize"], -1);
  // Counters go into one heartbeat; the command-line usage is drained before the last one.
  auto last = find("shutdown");
  EXPECT_FALSE(last["properties"].contains("containerStartCliLinux")) << last.dump();
  EXPECT_EQ(last["properties"]["oomKills"], 0);
  bool cliUsage = false;
  {
    std::lock_guard lock(m);
    for (const auto& e : events) {
      if (e.value("event", "") == "dailyCliUsage") {
        cliUsage = true;
        EXPECT_EQ(e["properties"]["command"], "build");
        EXPECT_EQ(e["properties"]["duration_secs"], 1.5);
      }
    }
  }
  EXPECT_TRUE(cliUsage);

  // The request telemetry of the backend API, flushed at shutdown.
  auto counted = collector.WaitMetric("norvak_desktop_request", [](const telemetry::otlptest::ReceivedMetric& metric) {
    for (auto p : metric.points) {
      if (p.attributes["path"] == "/usage" && p.attributes["method"] == "POST" && p.value == 3) return true;
    }
    return false;
  });
  EXPECT_TRUE(counted) << "the three POSTs of /usage were not counted";
  EXPECT_TRUE(collector.WaitMetric("norvak_desktop_request_duration", [](auto&) { return true; }));
}

// The VM's Ethernet link on corehost's pipe: a namespace whose tap device is carried over it leases
// its address from corehost's virtual network and reaches a server on the host's loopback.
TEST_F(CorehostTest, TheVMsEthernetPipeLeasesAnAddressAndReachesTheHostsLoopback) {
  namespace lab = corehost::usernet::testing;
  if (!lab::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  for (const char* tool : {"udhcpc", "curl", "ip"}) {
    if (!base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  constexpr const char* kEthernetPipe = R"(\\.\pipe\norvakEthernetTunnelry)";
  auto c = platform::DialPipe(base::Context::Background(), kEthernetPipe);
  ASSERT_TRUE(c.ok()) << c.error().Message() << "\n" << out;
  auto vm = std::make_unique<lab::Lab>(std::shared_ptr<netconn::FdConn>(netconn::FromPlatform(std::move(*c), "unix")),
                                       "quarlen");
  ASSERT_TRUE(vm->ok());
  bool ok = false;
  std::string lease = vm->DHCP(&ok);
  ASSERT_TRUE(ok) << lease << "\n" << out;
  EXPECT_NE(lease.find("lease 192.168.65.3/24 router 192.168.65.1"), std::string::npos) << lease;
  {
    lab::WebServer web("", "127.0.0.1", "the host");
    std::string got = lab::RunIn(
        vm->vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.254:" + std::to_string(web.port) + "/"}, &ok);
    EXPECT_TRUE(ok) << got;
    EXPECT_EQ(got, "hello from the host\n");
  }

  // Stopping corehost ends the link and takes the pipe away.
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  EXPECT_TRUE(await([&] { return vm->LinkEnded(); }));
  vm.reset();
  auto socket = platform::PipeSocketPath(kEthernetPipe);
  ASSERT_TRUE(socket.ok());
  EXPECT_NE(::access(socket->c_str(), F_OK), 0) << *socket;
}

// A child that outlived a killed corehost (a worktable that hangs instead of ending with its
// watchdog pipe) is killed by the next start, while processes that merely hold a recorded pid,
// or run the same program since, are left alone.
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
  ASSERT_FALSE(againErr) << againErr.Message();
  EXPECT_TRUE(base::HasSuffix(again, "\n200")) << again;
  EXPECT_TRUE(base::Contains(readFile(settings + "/settings-store.json"), "\"AutoStart\": true"));
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
}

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
  (void)first.Wait();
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
  (void)second.Wait();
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
  (void)second.Wait();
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
  (void)first.Wait();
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
    (void)corehost.Wait();
    EXPECT_EQ(corehost.ExitCode(), c.code) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
}

TEST_F(CorehostTest, ErrorWindowShowsAFailedStart) {
  // Not unattended: the error window opens on its pipe and the user's answer ends the start.
  std::filesystem::create_directories(localDir() + "/backend.error.json/inside");
  std::string out;
  base::Command& corehost = start({"run", "-with-frontend=false"}, &out, {"NORVAK_STANDIN_ERROR_ACTION=Quit"});
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 150) << out;
  auto launches = uiLaunches();
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].Argv.size(), 3u);
  EXPECT_EQ(launches[0].Argv[1], "--name=error-dialog");
  EXPECT_EQ(launches[0].Argv[2], std::string("--socket=") + R"(\\.\pipe\errorReporter)");
  EXPECT_NE(log().find("S<-C"), std::string::npos);
  EXPECT_NE(log().find("POST /action"), std::string::npos) << log();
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
  (void)monitor.Wait();
  EXPECT_EQ(monitor.ExitCode(), 128 + SIGABRT) << out;
  const std::string text = readFile(monitorLog);
  EXPECT_NE(text.find("] starting " + std::filesystem::canonical(NORVAK_COREHOST_PATH).string() + " run -unattended\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] backend failed: signal: aborted"), std::string::npos) << text;
  // The backend's own lines reached the monitor's log.
  EXPECT_NE(text.find("backend started"), std::string::npos);
}

// The UI's volume routes through corehost: progress, a backup schedule kept across a restart and
// streamed, the export log streamed with curl -N, and the route's own checks.
TEST_F(CorehostTest, TheVolumeRoutesKeepSchedulesAcrossARestartAndStreamThem) {
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  auto request = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "-X", method, "-w", "\n%{http_code}", "--unix-socket", *socket};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << method << " " << path << ": " << err.Message();
    return out;
  };
  // The first events of a stream: curl -N reads until its time runs out.
  auto stream = [&](const std::string& path) {
    base::Command c("curl", {"-sS", "-N", "-m", "3", "--unix-socket", *socket, "http://ipc" + path});
    auto [out, err] = c.Output();
    (void)err;  // curl ends the stream itself, with its time-out status
    return std::string(out);
  };
  const std::string daily = R"({"backup":{"type":"FileBackup","path":"/b","fileName":"b.tar"},"overwriteData":true,)"
                            R"("recurrence":{"frequency":"daily","time":"2026-03-01T09:05:00Z"}})";
  for (int run = 0; run < 2; run++) {
    std::string out;
    base::Command& corehost = start({"run", "-unattended"}, &out);
    ping();
    EXPECT_EQ(request("GET", "/volume/progress"), "{}\n\n200");
    if (run == 0) {
      EXPECT_EQ(request("POST", "/volume/data/backup", daily), "\n200");
      EXPECT_EQ(request("POST", "/volume/export/registry?volume=data", R"({"reference":"alpine"})").substr(0, 30),
                R"({"message":"parsing reference:)");
    }
    const std::string schedules = stream("/volume/backup");
    EXPECT_TRUE(base::Contains(schedules, "data: {")) << schedules;
    EXPECT_TRUE(base::Contains(schedules, R"("volumeId":"data")")) << schedules;
    EXPECT_TRUE(base::Contains(stream("/volume/data/exportlog"), "data: []"));
    if (run == 1) EXPECT_EQ(request("DELETE", "/volume/data/backup"), "\n200");
    ::kill(corehost.Pid(), SIGTERM);
    (void)corehost.Wait();
    EXPECT_EQ(corehost.ExitCode(), 0) << out;
  }
  EXPECT_EQ(readFile(localDir() + "/volume-backup-schedule.json"), "{}\n");
  EXPECT_EQ(readFile(localDir() + "/volume-backup-exports.json"), "{}\n");
}

// The HTTP proxy as the product runs it: the backend API tells which proxy the web site
// takes and starts the loopback proxy, which curl goes through; the VM reaches the proxy at
// its internal address over its Ethernet pipe.
TEST_F(CorehostTest, TheHTTPProxyServesTheHostAndTheVM) {
  namespace lab = corehost::usernet::testing;
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  lab::WebServer web("", "127.0.0.1", "the host");
  auto [none, noneErr] = curl(kBackendPipe, "/http-proxy/norvak-url");
  EXPECT_FALSE(noneErr) << none;
  EXPECT_EQ(none, "\"\"\n\n200") << out;
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command startProxy("curl", {"-sS", "-X", "POST", "--unix-socket", *socket, "http://ipc/http-proxy/localhost"});
  auto [url, startErr] = startProxy.Output();
  ASSERT_FALSE(startErr) << url << "\n" << out;
  ASSERT_TRUE(base::HasPrefix(url, "\"http://127.0.0.1:")) << url;
  url = url.substr(1, url.find('"', 1) - 1);
  base::Command through("curl", {"-sS", "--max-time", "20", "--noproxy", "", "-x", url,
                                 "http://127.0.0.1:" + std::to_string(web.port) + "/"});
  auto [got, err] = through.Output();
  EXPECT_FALSE(err) << got;
  EXPECT_EQ(got, "hello from the host\n") << out;

  if (lab::LabAvailable() && base::LookPath("udhcpc").ok()) {
    auto c = platform::DialPipe(base::Context::Background(), R"(\\.\pipe\norvakEthernetTunnelry)");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto vm = std::make_unique<lab::Lab>(std::shared_ptr<netconn::FdConn>(netconn::FromPlatform(std::move(*c), "unix")),
                                         "quarlen");
    ASSERT_TRUE(vm->ok());
    bool ok = false;
    std::string lease = vm->DHCP(&ok);
    ASSERT_TRUE(ok) << lease;
    std::string viaProxy = lab::RunIn(vm->vm, {"curl", "-sS", "--max-time", "20", "-x", "http://192.168.65.128:3128",
                                               "http://host.norvak.internal:" + std::to_string(web.port) + "/"},
                                      &ok);
    EXPECT_EQ(viaProxy, "hello from the host\n") << out;
    // The registry pull proxy on the gateway answers the registry API's version check itself
    // and refuses what is not the system's own.
    for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
             {"/v2/", "200"}, {"/v2/someone/else/manifests/latest", "404"}}) {
      std::string code = lab::RunIn(vm->vm, {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                             "http://192.168.65.1:5555" + path},
                                    &ok);
      EXPECT_EQ(code, want) << path << "\n" << out;
    }
  }
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The PAC script of the settings runs in corehost's own evaluator child, and its answers route
// what the host sends through the loopback proxy and through the Dashboard's pipe alike.
TEST_F(CorehostTest, ThePACScriptOfTheSettingsRoutesTheHostsRequests) {
  namespace lab = corehost::usernet::testing;
  lab::WebServer origin("", "127.0.0.1", "the origin");
  lab::WebServer upstream("", "127.0.0.1", "the upstream");
  const std::string script = "function FindProxyForURL(url, host) {\n"
                             "  if (host == 'via-pac.example') return 'PROXY 127.0.0.1:" +
                             std::to_string(upstream.port) +
                             "';\n"
                             "  if (host == 'refused.example') return 'PROXY reject.proxy.norvak.internal:1';\n"
                             "  return 'DIRECT';\n"
                             "}\n";
  auto pacServer = httpclient::httptest::Server::Start([&](const httpclient::httptest::RecordedRequest& r) {
    if (r.Target != "/proxy.pac") return httpclient::httptest::Reply{404, {}, ""};
    return httpclient::httptest::Reply{200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}}, script};
  });
  ASSERT_TRUE(pacServer.ok());
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "ProxyHTTPMode": "manual", "OverrideProxyPAC": ")"
      << (*pacServer)->URL() << R"(/proxy.pac"})";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command startProxy("curl", {"-sS", "-X", "POST", "--unix-socket", *socket, "http://ipc/http-proxy/localhost"});
  auto [url, startErr] = startProxy.Output();
  ASSERT_FALSE(startErr) << url << "\n" << out;
  url = url.substr(1, url.find('"', 1) - 1);
  auto dashboard = platform::PipeSocketPath(R"(\\.\pipe\norvakHTTPProxy)");
  ASSERT_TRUE(dashboard.ok());
  auto volumeContents = platform::PipeSocketPath(R"(\\.\pipe\norvakVolumeContents)");
  ASSERT_TRUE(volumeContents.ok());
  const std::string originURL = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
  struct Case {
    std::string name;
    std::vector<std::string> how;
    std::string want;
  } cases[] = {
      {"loopback proxy, PAC names a proxy", {"-x", url, "http://via-pac.example/"}, "hello from the upstream\n200"},
      {"loopback proxy, PAC says direct", {"-x", url, originURL}, "hello from the origin\n200"},
      {"loopback proxy, PAC refuses", {"-x", url, "http://refused.example/"}, "403"},
      {"Dashboard pipe, PAC names a proxy", {"--unix-socket", *dashboard, "http://via-pac.example/"},
       "hello from the upstream\n200"},
      {"Dashboard pipe, PAC says direct", {"--unix-socket", *dashboard, originURL}, "hello from the origin\n200"},
      // A request for the VM leads into it only from the pipes of VM services.
      {"Dashboard pipe, a request for the VM", {"--unix-socket", *dashboard, "http://ipc/volumes"}, "502"},
      // No VM runs here: the volume-contents service is dialled, and that fails.
      {"volume-contents pipe, a request for the VM", {"--unix-socket", *volumeContents, "http://ipc/volumes"}, "403"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-sS", "--max-time", "30", "--noproxy", "", "-w", "%{http_code}"};
    args.insert(args.end(), c.how.begin(), c.how.end());
    base::Command through("curl", args);
    auto [got, err] = through.Output();
    // A refusal is told by its status alone.
    if (c.want.size() == 3) got = got.substr(got.size() >= 3 ? got.size() - 3 : 0);
    EXPECT_EQ(got, c.want) << c.name << "\n" << out;
  }
  // Fetched once, kept for the later lookups.
  EXPECT_EQ((*pacServer)->Requests().size(), 1u) << out;
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The command-line context routes over corehost's own home: the current context, the stream of
// contexts, and a switch written to that home's config.json even when no engine restarts.
// The proxy control servers in the VM follow the engine API proxy's lock on this stream.
TEST_F(CorehostTest, TheProxyControlStreamIsServed) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // An open stream: its head, then curl's own time-out.
  base::Command follow("curl", {"-sS", "-N", "-m", "2", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                *socket, "http://ipc/proxy-control"});
  auto [code, err] = follow.Output();
  (void)err;  // curl ends the stream itself, with its time-out status
  EXPECT_EQ(code, "200") << out;
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The backend's channel followers (the settings and start-up key watchers, the stream
// forwarders, the events broker, the HTTP proxy's listeners) wait as registrations on the event
// loop: an idle backend holds no thread of theirs, and what they follow still reaches a client.
TEST_F(CorehostTest, TheIdleBackendsChannelFollowersHoldNoThread) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // A subscriber starts the engine events' broker, which then follows its channels too.
  base::Command events("curl", {"-sS", "-N", "-m", "2", "-o", "/dev/null", "--unix-socket", *socket,
                                "http://ipc/engine/events"});
  (void)events.Output();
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
      "admin-settings-"};
  const std::string tasks = "/proc/" + std::to_string(corehost.Pid()) + "/task";
  std::vector<std::string> held;
  const bool none = await(
      [&] {
        held.clear();
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
          std::string name = readFile(it->path().string() + "/comm");
          if (!name.empty() && name.back() == '\n') name.pop_back();
          for (const auto& f : followers) {
            if (name.rfind(f, 0) == 0) held.push_back(name);
          }
        }
        return held.empty();
      },
      std::chrono::seconds(15));
  EXPECT_TRUE(none) << "threads of followers: " << base::Join(held, ", ");
  // A lock's event reaches the proxy control stream through its forwarding watch.
  auto [locked, lockErr] = curl(kBackendPipe, "/proxy/lock", R"({"timeout":9000000000})");
  ASSERT_FALSE(lockErr) << lockErr.Message() << "\n" << out;
  base::Command follow("curl", {"-sS", "-N", "-m", "2", "--unix-socket", *socket, "http://ipc/proxy-control"});
  auto [lines, err] = follow.Output();
  (void)err;  // curl ends the stream itself, with its time-out status
  EXPECT_NE(lines.find("\"Locked\":true"), std::string::npos) << locked << "\n" << lines << "\n" << out;
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The VM's DNS filter reads the registry access policy here: with no organisation policy it
// allows everything, and the private ranges and the VM network's range are always allowed.
TEST_F(CorehostTest, TheRegistryAccessPolicyIsServed) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto [answer, err] = curl(kBackendPipe, "/registry/access");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  ASSERT_TRUE(answer.ends_with("\n200")) << answer;
  auto policy = base::json::Any::parse(answer.substr(0, answer.rfind("\n200")));
  EXPECT_FALSE(policy["enabled"].get<bool>());
  std::vector<std::string> allowed;
  for (const auto& v : policy["access"]["allowed"]) allowed.push_back(v["value"].get<std::string>());
  ASSERT_GE(allowed.size(), 5u) << answer;
  EXPECT_EQ(std::vector<std::string>(allowed.end() - 5, allowed.end() - 1),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"}));
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// Sign-in against the cloud stand-in: the user interface opens the login page, the browser
// stand-in (the system's URL handler) signs in there and posts the callback link as the
// URL-scheme handler does; the tokens land in the user's credential store, the state stream
// tells each step, the token refreshes, and signing out clears the store.
class SignInTest : public CorehostTest {
 protected:
  void SetUp() override {
    CorehostTest::SetUp();
    auto s = standins::cloud::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cloud_ = std::move(*s);
    trustAuthority(cloud_->CACertPEM(), "cloud");
    e2e::installProgram(NORVAK_BROWSER_STANDIN_PATH, root_ + "/.local/windows/System32/rundll32");
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "CredentialHelper": "plaintext"})";
  }

  base::Command& startSignedOut(std::string* out, const std::string& origin = "") {
    base::Command& c = start({"run", "-unattended"}, out,
                             {"HOME=" + root_, "NORVAK_CLOUD_ORIGIN=" + (origin.empty() ? cloud_->URL() : origin)});
    ping();
    return c;
  }

  std::string store() { return readFile(root_ + "/.norvak/plaintext-passwords.json"); }
  std::string familyFile() { return root_ + "/.config/Norvak/auth-token-family-creation-time.txt"; }

  // The body of a 200 answer.
  std::string ok(const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kBackendPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(answer.ends_with("\n200")) << path << ": " << answer;
    std::string got = answer.substr(0, answer.rfind('\n'));
    while (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }

  // The type of the state stream's next record.
  static std::string nextState(ipc::testing::StreamingCurl& stream, base::json::Any* record = nullptr) {
    for (std::string line = stream.Line(); !line.empty(); line = stream.Line()) {
      if (!line.starts_with("data:")) continue;
      auto v = base::json::Any::parse(line.substr(5));
      if (record) *record = v;
      return v["type"].get<std::string>();
    }
    return "<end of stream>";
  }

  // Opens the login page and waits for the stand-in browser's sign-in to finish.
  void signInThroughTheBrowser() {
    ok("/registry/open-login", "{}");
    ASSERT_TRUE(e2e::await([&] { return ok("/registry/is-logged-in") == "true"; }, std::chrono::seconds(60)));
  }

  std::unique_ptr<standins::cloud::Server> cloud_;
};

// The sign-in survives a restart through the stored refresh token; a start without network
// keeps the stored sign-in for later instead of signing out.
TEST_F(SignInTest, TheSignInIsRestoredAtStartWithNetworkAndKeptWithout) {
  std::string out;
  {
    base::Command& corehost = startSignedOut(&out);
    signInThroughTheBrowser();
    ::kill(corehost.Pid(), SIGTERM);
    (void)corehost.Wait();
  }
  const std::string signedIn = store();
  const size_t refreshes = cloud_->RequestsTo("/oauth/token").size();
  {
    // The cloud's host does not resolve: nothing is refreshed, nothing erased.
    base::Command& corehost = startSignedOut(&out, "https://signin.invalid");
    ASSERT_TRUE(e2e::await([&] { return base::Contains(log(), "failed to fetch new access token"); })) << out;
    EXPECT_EQ(ok("/registry/is-logged-in"), "false");
    EXPECT_EQ(store(), signedIn);
    ::kill(corehost.Pid(), SIGTERM);
    (void)corehost.Wait();
    EXPECT_EQ(corehost.ExitCode(), 0) << out;
  }
  base::Command& corehost = startSignedOut(&out);
  // Signed in once the organisations are listed, the last step of the restoration.
  base::json::Any info;
  ASSERT_TRUE(e2e::await(
      [&] {
        info = base::json::Any::parse(ok("/registry/info"));
        return info.contains("organizations");
      },
      std::chrono::seconds(60)))
      << out;
  EXPECT_EQ(ok("/registry/is-logged-in"), "true");
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), refreshes + 1);
  EXPECT_EQ(info["id"], "rowan");
  EXPECT_EQ(info["organizations"], base::json::Any::array({"acme"}));
  // The restored tokens were stored again: the old refresh token was used up.
  EXPECT_NE(store(), signedIn);
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// An organisation that allows only its members: a user of another one ends signed out with
// nothing stored, and the state stream names the allowed organisations.
TEST_F(SignInTest, AUserOutsideTheAllowedOrganisationsIsSignedOut) {
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/registry.json") << R"({"allowedOrgs":["initech"]})";
  std::string out;
  base::Command& corehost = startSignedOut(&out);
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  ipc::testing::StreamingCurl stream(*socket, "/registry/state", {"-m", "60"});
  base::json::Any record;
  EXPECT_EQ(nextState(stream, &record), "LoggedOutRestricted");
  EXPECT_EQ(record["orgNames"], base::json::Any::array({"initech"}));
  EXPECT_EQ(base::json::Any::parse(ok("/registry/info"))["mustLogIn"], true);
  ok("/registry/open-login", "{}");
  // The user's data arrives, then the restriction ends the sign-in.
  bool sawUser = false;
  std::string state;
  do {
    state = nextState(stream, &record);
    sawUser = sawUser || state == "UserdataReceived";
  } while (!(sawUser && state == "LoggedOutRestricted") && state != "LoginSuccess" && state != "<end of stream>");
  EXPECT_EQ(state, "LoggedOutRestricted") << out;
  EXPECT_EQ(record["orgNames"], base::json::Any::array({"initech"}));
  EXPECT_EQ(ok("/registry/is-logged-in"), "false");
  auto stored = base::json::Any::parse(store());
  for (auto& [key, entry] : stored["auths"].items()) EXPECT_FALSE(entry.contains("auth")) << key;
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The organisation's settings reach a signed-in user from the account-settings service with
// the sign-in's token, are signed by the privileged service and applied with their locks. A
// fetch that fails (a digest that does not match, a server error) keeps the last good
// settings; a cached copy edited by hand no longer verifies and is dropped.
TEST_F(SignInTest, TheOrganisationSettingsAreFetchedAfterSignInCheckedAndApplied) {
  // The privileged service on its own pipe: only it holds the key that signs the cache.
  wardhold::testing::Service service(NORVAK_WARDHOLD_PATH, dir_.path() + "/wardhold",
                                     {"--pipe", std::string(wardholdclient::kPipePath)});
  ASSERT_TRUE(service.Start());
  const std::string locked = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";
  const std::string fetch = "/v2/account-settings/compliance/fetch/desktop/admin_settings/v1";
  cloud_->AccountSettings().SetSettings(locked);
  const std::string cache = root_ + "/.config/Norvak/cloud-settings.json";
  // Whether autoStart is held by the organisation: a change of it is refused.
  auto autoStartLocked = [&] {
    auto [answer, err] = curl(kBackendPipe, "/app/settings", R"({"autoStart":false})");
    return !err && !answer.ends_with("\n200");
  };
  std::string out;
  auto stop = [&](base::Command& corehost) {
    ::kill(corehost.Pid(), SIGTERM);
    (void)corehost.Wait();
    EXPECT_EQ(corehost.ExitCode(), 0) << out;
  };
  {
    base::Command& corehost = startSignedOut(&out);
    EXPECT_FALSE(autoStartLocked()) << "no organisation settings before the sign-in";
    signInThroughTheBrowser();
    ASSERT_TRUE(e2e::await(autoStartLocked, std::chrono::seconds(60))) << out;
    auto fetched = cloud_->RequestsTo(fetch);
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back().Header.Get("Authorization"),
              "Bearer " + base::json::Any::parse(ok("/registry/token")).get<std::string>());
    EXPECT_TRUE(std::filesystem::exists(cache));
    stop(corehost);
  }
  // Each failing fetch at the next start leaves the cached settings in force.
  struct Failure {
    std::string name;
    std::function<void()> arrange;
    std::string logged;
  };
  const std::vector<Failure> failures = {
      {"a digest that does not match",
       [&] {
         cloud_->AccountSettings().SetSettings(R"({"configurationFileVersion": 2, "autoStart": {"locked": false, "value": false}})");
         cloud_->AccountSettings().SetDigest("sha256:0000");
       },
       "does not match expected digest"},
      {"a server error", [&] { cloud_->FailNext(fetch, 503, 1000); }, "error getting cloud settings"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    const size_t before = cloud_->RequestsTo(fetch).size();
    base::Command& corehost = startSignedOut(&out);
    ASSERT_TRUE(e2e::await([&] { return cloud_->RequestsTo(fetch).size() > before && base::Contains(log(), f.logged); },
                           std::chrono::seconds(60)))
        << out;
    EXPECT_TRUE(autoStartLocked());
    stop(corehost);
  }
  // Edited by hand, the cache no longer verifies: it is deleted and nothing of it applies.
  std::string edited = readFile(cache);
  ASSERT_NE(edited.find("true"), std::string::npos);
  edited.replace(edited.find("true"), 4, "false");
  std::ofstream(cache) << edited;
  base::Command& corehost = startSignedOut(&out, "https://signin.invalid");
  EXPECT_FALSE(autoStartLocked());
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_TRUE(base::Contains(log(), "verifying cloud settings from files")) << log();
  stop(corehost);
  // The token never reached the log.
  for (const auto& r : cloud_->RequestsTo(fetch)) {
    const std::string auth = r.Header.Get("Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer "));
    EXPECT_EQ(log().find(auth.substr(7)), std::string::npos);
  }
}

// The registry access policy is downloaded the way the system proxy routes the organisation's
// service: through the proxy of the settings.
TEST_F(SignInTest, ThePolicyDownloadTakesTheSystemProxysRoute) {
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/registry.json") << R"({"allowedOrgs":["acme"]})";
  // The download's user agent names the installed version.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "CredentialHelper": "plaintext",)"
      << R"( "ProxyHttpMode": "manual", "OverrideProxyHttps": "http://127.0.0.1:9",)"
      << R"( "OverrideProxyHttp": "http://127.0.0.1:9", "OverrideProxyExclude": "127.0.0.1"})";
  std::string out;
  base::Command& corehost = startSignedOut(&out);
  signInThroughTheBrowser();
  ASSERT_TRUE(e2e::await([&] { return base::Contains(log(), "will download Vetgate policy via proxy http://127.0.0.1:9"); },
                         std::chrono::seconds(60)))
      << log();
  EXPECT_FALSE(base::Contains(log(), "will download Vetgate policy directly"));
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

TEST_F(SignInTest, TheWholeRoadFromTheLoginPageToSigningOut) {
  std::string out;
  base::Command& corehost = startSignedOut(&out);
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // Bounded: a record that never comes ends the stream with curl's time-out.
  ipc::testing::StreamingCurl stream(*socket, "/registry/state", {"-m", "60"});
  EXPECT_EQ(nextState(stream), "LoggedOutOk");

  // Tokens that expire within the minute: the next token read refreshes them.
  cloud_->SetExpiresIn(30);
  ok("/registry/open-login", "{}");
  // The restoration at start may publish the signed-out state once more.
  std::string first = nextState(stream);
  if (first == "LoggedOutOk") first = nextState(stream);
  EXPECT_EQ(first, "CodeReceived");
  base::json::Any record;
  EXPECT_EQ(nextState(stream, &record), "UserdataReceived");
  EXPECT_EQ(record["username"], "rowan");
  ASSERT_EQ(nextState(stream, &record), "LoginSuccess") << out;
  const std::string access = record["accessToken"].get<std::string>();
  EXPECT_EQ(ok("/registry/is-logged-in"), "true");
  auto info = base::json::Any::parse(ok("/registry/info"));
  EXPECT_EQ(info["id"], "rowan");
  EXPECT_EQ(info["email"], "rowan@example.com");
  EXPECT_EQ(info["organizations"], base::json::Any::array({"acme"}));
  EXPECT_EQ(info["token"], access);
  // The engine API proxy's control state hears of the sign-in; the token stays out of it.
  {
    ipc::testing::StreamingCurl control(*socket, "/proxy-control", {"-m", "30"});
    std::string line;
    for (line = control.Line(); !line.empty() && !base::Contains(line, R"("Username":"rowan")"); line = control.Line()) {
    }
    EXPECT_TRUE(base::Contains(line, R"("Username":"rowan")")) << "the proxy-control stream ended";
    EXPECT_FALSE(base::Contains(line, access));
  }

  // The hub token is the registry password; the OAuth tokens sit beside it.
  auto stored = base::json::Any::parse(store());
  for (const char* key : {"https://index.norvak.io/v1/", "https://index.norvak.io/v1/access-token",
                          "https://index.norvak.io/v1/refresh-token"}) {
    EXPECT_TRUE(stored["auths"].contains(key)) << key << " in " << stored.dump();
  }
  struct stat st {};
  ASSERT_EQ(::stat(familyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Within a minute of its expiry the token is refreshed before it is handed out.
  const size_t refreshesBefore = cloud_->RequestsTo("/oauth/token").size();
  auto token = base::json::Any::parse(ok("/registry/token")).get<std::string>();
  EXPECT_NE(token, access);
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), refreshesBefore + 1);
  EXPECT_EQ(nextState(stream, &record), "LoginSuccess");
  EXPECT_EQ(record["accessToken"], token);

  EXPECT_EQ(ok("/registry/logout", "{}"), "");
  EXPECT_EQ(nextState(stream), "LoggedOutOk");
  EXPECT_EQ(ok("/registry/is-logged-in"), "false");
  stored = base::json::Any::parse(store());
  for (auto& [key, entry] : stored["auths"].items()) EXPECT_FALSE(entry.contains("auth")) << key;
  EXPECT_FALSE(std::filesystem::exists(familyFile()));
  EXPECT_EQ(cloud_->LiveRefreshTokens(), 0u);  // revoked
  auto opened = standins::launchrecord::Read(records_ + "/rundll32.jsonl");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].Argv.at(2), cloud_->URL() + "/logout?client_id=" + corehost::auth::authentication::ProductionConfig().ClientID);

  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  // No token or secret reached the log.
  const std::string logged = log();
  for (const std::string& secret : {access, token}) EXPECT_EQ(logged.find(secret), std::string::npos);
  for (const auto& r : cloud_->RequestsTo("/oauth/token")) {
    auto body = base::json::Any::parse(r.Body);
    for (const char* k : {"code", "code_verifier", "refresh_token"}) {
      if (body.contains(k)) {
        EXPECT_EQ(logged.find(body[k].get<std::string>()), std::string::npos) << k;
      }
    }
  }
}

TEST_F(CorehostTest, TheContextRoutesFollowTheCommandLineConfigurationOfItsHome) {
  std::string out;
  // A home of the test's own: the switch writes config.json there.
  base::Command& corehost = start({"run", "-unattended"}, &out, {"HOME=" + root_});
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  auto [current, err] = curl(kBackendPipe, "/clicontext");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  EXPECT_EQ(current, "{\"isCurrent\":true,\"name\":\"default\",\"type\":\"Desktop\"}\n\n200");

  base::Command events("curl", {"-sS", "-N", "-m", "3", "--unix-socket", *socket, "http://ipc/clicontext/events"});
  auto [stream, streamErr] = events.Output();
  (void)streamErr;  // curl ends the stream itself, with its time-out status
  EXPECT_EQ(stream.rfind("data: [{\"isCurrent\":true,\"name\":\"default\",\"type\":\"Desktop\"}]", 0), 0u) << stream;

  base::Command post("curl", {"-sS", "-X", "POST", "-w", "\n%{http_code}", "--unix-socket", *socket,
                              "http://ipc/clicontext/mine"});
  auto [switched, postErr] = post.Output();
  ASSERT_FALSE(postErr) << postErr.Message();
  EXPECT_EQ(switched, "{\"message\":\"context deadline exceeded\"}\n\n500");
  // What the start-up migration put there stays beside the new current context.
  EXPECT_EQ(readFile(root_ + "/.norvak/config.json"),
            "{\n\t\"auths\": {},\n\t\"credsStore\": \"desktop\",\n\t\"currentContext\": \"mine\"\n}");

  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

TEST_F(CorehostTest, TheFileShareRoutesReachTheDaemon) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"HOME=" + root_});
  ping();
  // The daemon is a supervised task: it may start a moment after the backend answers.
  std::string config;
  for (int i = 0; i < 200; ++i) {
    auto [body, err] = curl(kBackendPipe, "/syncwright/file-shares/config");
    ASSERT_FALSE(err) << err.Message() << "\n" << out;
    config = body;
    if (config.find("\"active\":true") != std::string::npos) break;
    (void)base::Context::Background().WaitFor(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(config, "{\"active\":true,\"compose\":{}}\n\n200") << out;
  auto [list, listErr] = curl(kBackendPipe, "/syncwright/file-shares");
  ASSERT_FALSE(listErr);
  EXPECT_EQ(list, "[]\n\n200");
  auto [relative, relErr] = curl(kBackendPipe, "/syncwright/file-shares", R"({"hostPath":"src"})");
  ASSERT_FALSE(relErr);
  EXPECT_NE(relative.find("host path is not absolute: src"), std::string::npos) << relative;
  EXPECT_TRUE(relative.ends_with("500")) << relative;

  // A client of the engine finds the daemon's pipe through daemon.sock and is answered there.
  const std::string record = root_ + "/.norvak/syncwright/daemon/daemon.sock";
  grpc::Status version;
  for (int i = 0; i < 200 && !version.ok(); ++i) {
    if (auto channel = sync::service::rpc::testing::DialRecord(record)) {
      sync::service::daemon::VersionResponse answer;
      version = sync::service::rpc::testing::Call(channel, sync::service::daemon::kVersionMethod,
                                                  sync::service::daemon::VersionRequest(), &answer,
                                                  std::chrono::seconds(5));
      if (version.ok()) {
        EXPECT_EQ(answer.minor(), 18u);
      }
    }
    if (!version.ok()) (void)base::Context::Background().WaitFor(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(version.ok()) << "no daemon answered through " << record << ": " << version.error_message() << "\n" << out;
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/.norvak/syncwright/daemon"));
  EXPECT_FALSE(std::filesystem::exists(record)) << "the endpoint record outlived corehost";
}

// The hints and hooks flags of the user's config.json follow the setting; the completion routes
// answer with the component's empty status.
TEST_F(CorehostTest, TheCommandLineHintsFollowTheSettingAndTheCompletionRoutesAnswer) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"HOME=" + root_});
  ping();
  auto [status, err] = curl(kBackendPipe, "/clicompletion/status");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  EXPECT_EQ(status, "{\"completionPath\":\"\",\"shell\":\"\",\"status\":\"\"}\n\n200");
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command install("curl", {"-sS", "-X", "POST", "-w", "\n%{http_code}", "--unix-socket", *socket,
                                 "http://ipc/clicompletion/install"});
  auto [installed, installErr] = install.Output();
  ASSERT_FALSE(installErr) << installErr.Message();
  EXPECT_TRUE(installed.ends_with("200")) << installed;

  const std::string file = root_ + "/.norvak/config.json";
  for (bool on : {false, true}) {
    const std::string text = on ? "true" : "false";
    auto [body, setErr] = curl(kBackendPipe, "/app/settings", "{\"enableCliHints\":" + text + "}");
    ASSERT_FALSE(setErr) << setErr.Message();
    EXPECT_TRUE(body.ends_with("200")) << body;
    EXPECT_EQ(readFile(file), "{\n  \"auths\": {},\n  \"credsStore\": \"desktop\",\n  \"plugins\": {\n    \"-x-cli-hints\": {\n"
                              "      \"enabled\": \"" + text + "\"\n    }\n  },\n  \"features\": {\n    \"hooks\": \"" + text +
                              "\"\n  }\n}\n");
  }
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak

namespace norvak {
namespace {

// The flag routes through the running backend: the remote service's toggles become the values
// of its features (the token checked by the stand-in), the user interface's overrides land in
// the overrides file, a failing service changes nothing, and the VM reads but cannot change.
TEST_F(CorehostTest, TheFeatureRoutesFollowTheFlagServiceAndTheOverrides) {
  auto s = standins::flags::Server::Start(NORVAK_FLAGS_TOKEN);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& service = **s;
  trustAuthority(service.CACertPEM(), "flags");
  service.SetToggles({{"IdleBalloon", true, "b"}, {"DesktopTerminal", true, ""}});
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "AllowExperimentalFeatures": true})";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"NORVAK_CLOUD_ORIGIN=" + service.URL()});
  ping();
  auto features = [&] {
    auto [answer, err] = curl(kBackendPipe, "/features");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(answer.ends_with("\n200")) << answer;
    return base::json::Any::parse(answer.substr(0, answer.rfind('\n')));
  };
  ASSERT_TRUE(await([&] { return features()["IdleBalloon"]["valueSource"] == "remote"; })) << out;
  auto f = features();
  EXPECT_TRUE(f["IdleBalloon"]["enabled"].get<bool>());
  EXPECT_EQ(f["IdleBalloon"]["variant"], "b");
  EXPECT_FALSE(f["SidebarLayout"]["enabled"].get<bool>()) << "a feature the service does not name is off";
  ASSERT_FALSE(service.Fetches().empty());
  EXPECT_EQ(service.Fetches()[0].Header.Get("Authorization"), NORVAK_FLAGS_TOKEN);
  const std::string cache = readFile(root_ + "/.config/Norvak/unleash-v2-norvak-desktop.json");
  EXPECT_NE(cache.find("\"IdleBalloon\""), std::string::npos) << cache;

  // The user interface switches it off for this machine.
  base::json::Any idle = f["IdleBalloon"];
  idle["enabled"] = false;
  auto [changed, err] = curl(kBackendPipe, "/features", base::json::Any{{"IdleBalloon", idle}}.dump());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(changed.ends_with("\n200")) << changed;
  f = features();
  EXPECT_FALSE(f["IdleBalloon"]["enabled"].get<bool>());
  EXPECT_EQ(f["IdleBalloon"]["valueSource"], "override");
  EXPECT_NE(readFile(root_ + "/.config/Norvak/features-overrides.json").find("IdleBalloon"), std::string::npos);
  auto [badBody, badErr] = curl(kBackendPipe, "/features", "[1]");
  EXPECT_TRUE(badBody.ends_with("\n400")) << badBody;

  // The experiments answer without asking anyone while analytics are off.
  auto [experiment, expErr] = curl(kBackendPipe, "/experiments?name=onboarding");
  EXPECT_EQ(experiment, "{\"enabled\":false,\"variables\":null}\n\n200");

  // The command-line pipe carries the same flags.
  auto [cli, cliErr] = curl(kCLIPipe, "/features");
  EXPECT_TRUE(cli.ends_with("\n200")) << cli;
  EXPECT_EQ(base::json::Any::parse(cli.substr(0, cli.rfind('\n')))["IdleBalloon"]["valueSource"], "override");

  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;

  // The next start has the values from the cache at once, and a service that answers with an
  // error changes nothing.
  service.FailNext(500, 100, "{}");
  const size_t before = service.Fetches().size();
  base::Command& again = start({"run", "-unattended"}, &out, {"NORVAK_CLOUD_ORIGIN=" + service.URL()});
  ping();
  ASSERT_TRUE(await([&] { return service.Fetches().size() > before; })) << out;
  f = features();
  EXPECT_FALSE(f["SidebarLayout"]["enabled"].get<bool>());
  EXPECT_EQ(f["DesktopTerminal"]["valueSource"], "remote");
  EXPECT_TRUE(f["DesktopTerminal"]["enabled"].get<bool>());
  EXPECT_EQ(readFile(root_ + "/.config/Norvak/unleash-v2-norvak-desktop.json"), cache);
  ::kill(again.Pid(), SIGTERM);
  (void)again.Wait();
  EXPECT_EQ(again.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak

namespace norvak {
namespace {

// The update routes through the running backend against nginx as the update host: a check
// finds the build of the appcast, the download fetches and checks the installer, and applying
// starts it with its command line; the stream carries each state.
TEST_F(CorehostTest, TheUpdateRoutesFindDownloadCheckAndStartTheInstaller) {
  const std::string www = dir_.path() + "/www";
  std::filesystem::create_directories(www + "/win/main/amd64");
  const std::string installer = readFile(NORVAK_INSTALLER_STANDIN_PATH);
  corehost::update::testing::SigningKey key;
  std::ofstream(www + "/Norvak Installer.exe", std::ios::binary) << installer;
  std::ofstream(www + "/Norvak Installer.exe.sig", std::ios::binary) << key.Sign(installer);
  std::ofstream(dir_.path() + "/installers.pem") << key.PublicPEM();
  auto nginx = corehost::update::testing::Nginx::Start(www, dir_.path() + "/nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error().Message();
  const std::string url = (*nginx)->URL();
  base::json::Any appcast = {
      {"items",
       {{{"appVersion", "4.110.0"}, {"buildNumber", "110"}, {"visibility", "public"},
         {"highlights", {{{"description", "Faster"}}}},
         {"artifacts",
          {{{"type", "exe"}, {"url", url + "/Norvak%20Installer.exe"}, {"length", std::to_string(installer.size())},
            {"checksum", "sha256:" + corehost::update::testing::Sha256Hex(installer)}}}}}}}};
  std::ofstream(www + "/win/main/amd64/appcast.json") << appcast.dump();
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json")
      << R"({"appVersion":"4.100.0","buildNumber":"100"})";

  std::string out;
  base::Command& corehost =
      start({"run", "-unattended"}, &out, {"NORVAK_UPDATE_PUBLIC_KEY=" + dir_.path() + "/installers.pem"});
  ping();
  auto call = [&](const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kBackendPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    const auto nl = answer.rfind('\n');
    EXPECT_EQ(answer.substr(nl + 1), "200") << path << ": " << answer << "\n" << out;
    std::string got = answer.substr(0, nl);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    return got.empty() ? base::json::Any() : base::json::Any::parse(got);
  };
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  ipc::testing::StreamingCurl events(*socket, "/update/events");
  auto nextStatus = [&] {
    for (std::string line = events.Line(); !line.empty(); line = events.Line()) {
      if (line.starts_with("data:")) return base::json::Any::parse(line.substr(5))["updateStatus"].get<std::string>();
    }
    return std::string("<end of stream>");
  };
  EXPECT_EQ(call("/update")["currentBuild"], "100");
  EXPECT_EQ(nextStatus(), "upToDate");

  auto checked = call("/update/check", base::json::Any{{"appcastUrl", url + "/win/main/amd64/appcast.json"}}.dump());
  EXPECT_EQ(checked["updateStatus"], "updateAvailable") << checked.dump();
  EXPECT_EQ(checked["targetBuild"], "110");
  EXPECT_EQ(nextStatus(), "updateAvailable");
  EXPECT_EQ(call("/update/highlights/4.110.0")["highlights"], "Faster");
  EXPECT_EQ(call("/update/highlights/9.9.9")["highlights"], "");

  call("/update/download", "{}");
  ASSERT_TRUE(await([&] { return call("/update")["updateStatus"] == "prepareInstallComplete"; })) << out;
  const std::string downloaded = call("/update")["downloadedFilePath"].get<std::string>();
  EXPECT_TRUE(downloaded.ends_with("/Temp/NorvakDesktopUpdates/Norvak Installer (110).exe") ||
              downloaded.find("Norvak Installer 0x") != std::string::npos)
      << downloaded;

  call("/update/apply", "{}");
  ASSERT_TRUE(await([&] { return !standins::launchrecord::Read(records_ + "/installer.jsonl").empty(); })) << out;
  auto launch = standins::launchrecord::Read(records_ + "/installer.jsonl")[0];
  EXPECT_EQ(launch.Argv, (std::vector<std::string>{downloaded, "install", "--auto-update", "--confirm",
                                                   "--auto-close-and-start-app", "--unattended",
                                                   "--disable-version-check"}));
  EXPECT_EQ(call("/update/reset", "{}")["updateStatus"], "upToDate");
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak

namespace norvak {
namespace {

// A module image in the registry stand-in, its manifest on nginx as the update host, and an
// older plug-in of the user's: through the running corehost's modules pipe the module is
// listed, offered, installed with a backup of the user's plug-in and reset to it. The routes
// answer only while the flag is on.
TEST_F(CorehostTest, TheModulesRoutesInstallAModuleFromTheRegistryAndResetIt) {
  auto reg = standins::registry::Server::Start();
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  auto& registry = **reg;
  auto script = [](const std::string& version) {
    return "#!/bin/sh\necho '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"Norvak\",\"Version\":\"" + version + "\"}'\n";
  };
  // One gzip layer per platform, made by tar from a folder of the image's files.
  auto layer = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string src = dir_.path() + "/image-" + name;
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(src + "/" + path).parent_path());
      std::ofstream(src + "/" + path, std::ios::binary) << content;
      std::filesystem::permissions(src + "/" + path, std::filesystem::perms(0755));
    }
    base::Command tar("tar", {"-czf", src + ".tgz", "-C", src, "."});
    EXPECT_FALSE(tar.CombinedOutput().second);
    return readFile(src + ".tgz");
  };
  auto manifest = [&](const std::string& os, const std::string& bytes) {
    base::json::Any m = {{"schemaVersion", 2},
                         {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                     {"digest", registry.PutBlob("norvak/hello", "{}")}, {"size", 2}}},
                         {"layers", {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                      {"digest", registry.PutBlob("norvak/hello", bytes)}, {"size", bytes.size()}}}}};
    const std::string text = m.dump();
    return base::json::Any{
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"digest", registry.PutManifest("norvak/hello", os, "application/vnd.oci.image.manifest.v1+json", text)},
        {"size", text.size()},
        {"platform", {{"os", os}, {"architecture", "amd64"}}}};
  };
  auto win = manifest("windows", layer("windows", {{"module-metadata.json", R"({"content":[{"name":"hello","type":"cli-plugin"}]})"},
                                                   {"cli-plugins/hello/windows/norvak-hello.exe", script("v1.2.0")}}));
  auto lin = manifest("linux", layer("linux", {{"cli-plugins/hello/linux/norvak-hello", script("v1.2.0")}}));
  const std::string index = base::json::Any{{"schemaVersion", 2},
                                            {"mediaType", "application/vnd.oci.image.index.v1+json"},
                                            {"manifests", {win, lin}}}
                                .dump();
  const std::string digest = registry.PutManifest("norvak/hello", "v1.2.0", "application/vnd.oci.image.index.v1+json", index);

  const std::string www = dir_.path() + "/www";
  // The manifest of the running version's major and minor numbers.
  std::filesystem::create_directories(www + "/modules/4.40");
  std::ofstream(www + "/modules/4.40/modules.json")
      << base::json::Any{{"modules",
                          {{{"name", "hello"}, {"label", "Hello"}, {"version", "v1.2.0"}, {"type", "cli"},
                            {"changelog", "Says hello"},
                            {"source", {{"image", "norvak/hello"}, {"digest", digest}, {"sizes", {{"windows/amd64", 512}}}}}},
                           {{"name", "linuxonly"}, {"label", "L"}, {"version", "v9.0.0"}, {"restrictedTo", {"linux/amd64"}},
                            {"source", {{"image", "norvak/l"}, {"digest", digest}}}}}}}
             .dump();
  auto nginx = corehost::update::testing::Nginx::Start(www, dir_.path() + "/nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error().Message();
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json")
      << R"({"appVersion":"4.40.0","buildNumber":"100"})";
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "AllowExperimentalFeatures": true})";
  const std::string plugins = root_ + "/.norvak/cli-plugins";
  std::filesystem::create_directories(plugins);
  std::ofstream(plugins + "/norvak-hello.exe") << script("v1.0.0");
  std::filesystem::permissions(plugins + "/norvak-hello.exe", std::filesystem::perms(0755));
  const std::string users = readFile(plugins + "/norvak-hello.exe");

  std::string out;
  // The wsl stand-in with no distribution installed: the Linux plug-in waits in the modules
  // folder for the distributions integrated later.
  base::Command& corehost = start({"run", "-unattended"}, &out,
                                  {"NORVAK_MODULES_REGISTRY=" + registry.URL(), "NORVAK_MODULES_ORIGIN=" + (*nginx)->URL(),
                                   std::string("E2E_TEST_WSL_PATH=") + NORVAK_WSL_PATH,
                                   "NORVAK_WSL_DIR=" + dir_.path() + "/wsl"});
  ping();
  constexpr const char* kModulesPipe = R"(\\.\pipe\norvakModulesManagerAPI)";
  auto modules = [&](const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kModulesPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    return answer;
  };
  ASSERT_TRUE(await([&] { return modules("/modules").ends_with("\n403"); })) << out;
  EXPECT_EQ(modules("/modules"),
            "{\"message\":\"modules disabled, enable feature flag if you want to use them\"}\n\n403");

  auto [features, ferr] = curl(kBackendPipe, "/features");
  ASSERT_TRUE(features.ends_with("\n200")) << features;
  auto flag = base::json::Any::parse(features.substr(0, features.rfind('\n')))["DesktopModules"];
  flag["enabled"] = true;
  auto [changed, cerr] = curl(kBackendPipe, "/features", base::json::Any{{"DesktopModules", flag}}.dump());
  ASSERT_TRUE(changed.ends_with("\n200")) << changed;

  // The manifest is read once the flag is on; the Linux-only module is not offered here.
  std::string updates = modules("/modules/updates");
  ASSERT_TRUE(updates.ends_with("\n200")) << updates << out;
  auto offered = base::json::Any::parse(updates.substr(0, updates.rfind('\n')));
  ASSERT_EQ(offered.size(), 1u) << updates;
  EXPECT_EQ(offered[0]["type"], "update_available");
  EXPECT_EQ(offered[0]["module"]["currentVersion"], "v1.0.0");
  EXPECT_EQ(offered[0]["module"]["version"], "v1.2.0");

  // The update checker's module client sees it too.
  auto [checked, kerr] = curl(kBackendPipe, "/update/check", R"({"skipCheck":true})");
  EXPECT_NE(checked.find("\"updateStatus\":\"moduleUpdateAvailable\""), std::string::npos) << checked;

  std::string applied = modules("/modules/apply-updates", "{}");
  ASSERT_TRUE(applied.ends_with("\n200")) << applied << out;
  EXPECT_EQ(readFile(plugins + "/norvak-hello.exe"), script("v1.2.0"));
  auto record = base::json::Any::parse(readFile(root_ + "/.norvak/modules/hello/module.json"));
  EXPECT_EQ(record["Previous"]["Version"], "v1.0.0");
  EXPECT_EQ(readFile(record["Previous"]["Path"].get<std::string>()), users);
  auto listed = modules("/modules");
  EXPECT_NE(listed.find("\"currentVersion\":\"v1.2.0\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"previousVersion\":\"v1.0.0\""), std::string::npos) << listed;
  EXPECT_EQ(modules("/modules/updates"), "null\n\n200");
  EXPECT_EQ(readFile(root_ + "/.norvak/modules/cli-plugins-wsl/norvak-hello"), script("v1.2.0"));

  std::string reset = modules("/modules/reset-updates", "{}");
  ASSERT_TRUE(reset.ends_with("\n200")) << reset << out;
  EXPECT_EQ(readFile(plugins + "/norvak-hello.exe"), users);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.norvak/modules/hello"));


  // The user's setting closes the routes again.
  auto [set, serr] = curl(kBackendPipe, "/app/settings", R"({"disableModulesUpdate":true})");
  ASSERT_TRUE(set.ends_with("\n200")) << set;
  const std::string closed =
      "{\"message\":\"modules disabled, change your app settings if you want to use them\"}\n\n403";
  EXPECT_TRUE(await([&] { return modules("/modules") == closed; })) << modules("/modules");
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
