// Container creations reported to the running corehost, as the desktop UI reports them, with the
// outside parties on loopback: the registry stand-in as the public registry, an image-analysis
// service and the analytics sink. Without the remote flag a report is dropped unasked; with it
// the public registry is probed once and the image asked of the engine, and a report whose
// image cannot be judged (no VM, so no engine) sends nothing at all.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "standins/registry/registry.h"
#include "tests/corehost_test.h"
#include "tests/process_scan.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

constexpr const char* kBackend = R"(\\.\pipe\norvakBackendApiServer)";

class ImageUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    records_ = dir_.path() + "/records";
    const std::string app = dir_.path() + "/app";
    fs::create_directories(records_);
    fs::create_directories(app + "/frontend");
    e2e::installProgram(NORVAK_DESKTOPUI_PATH, app + "/frontend/Norvak Desktop.exe");
    fs::create_directories(app + "/resources/bin");
    fs::create_symlink(NORVAK_WORKTABLE_PATH, app + "/resources/worktable.exe");
    fs::create_symlink(NORVAK_CLI_PATH, app + "/resources/bin/norvak.exe");
    fs::create_symlink(NORVAK_FORGEWATCH_PATH, app + "/resources/forgewatch.exe");
    // The usage-event tracker starts only for an installation with a version.
    std::ofstream(app + "/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    env_.Set("NORVAK_FOLDERS_ROOT", root_);
    env_.Unset("NORVAK_REGISTRY_DIR");
    env_.Set("LOCALAPPDATA", dir_.path() + "/client");
    // No engine of corehost's own: the test's engine answers on the Linux engine's pipe.
    fs::create_directories(root_ + "/.config/Norvak");
    std::ofstream(root_ + "/.config/Norvak/settings-store.json") << R"({"SettingsVersion": 42, "WslEngineEnabled": false})";
    service_ = StartServiceWithoutMachine(dir_.path() + "/service");
    ASSERT_TRUE(service_);
    base::Command winhost(NORVAK_WINHOST_PATH, {app});
    ASSERT_FALSE(winhost.Run());
  }
  void TearDown() override {
    for (const std::string& p : {dir_.path() + "/app/frontend/Norvak Desktop.exe", std::string(NORVAK_WORKTABLE_PATH),
                                 std::string(NORVAK_FORGEWATCH_PATH)}) {
      for (pid_t pid : e2e::processesOf(p, records_)) ::kill(pid, SIGKILL);
    }
    if (corehost_ && corehost_->Pid() > 0 && corehost_->ExitCode() < 0 && corehost_->TermSignal() == 0) {
      ::kill(corehost_->Pid(), SIGKILL);
      corehost_->Wait().IgnoreError();
    }
    for (pid_t pid : e2e::processesMarked(records_)) ::kill(pid, SIGKILL);
    service_.reset();
  }

  std::pair<std::string, base::Error> post(const std::string& path, const std::string& body) {
    auto socket = platform::PipeSocketPath(kBackend);
    EXPECT_TRUE(socket.ok());
    base::Command c("curl", {"-sS", "-m", "120", "-w", "\n%{http_code}", "--unix-socket", *socket, "-H",
                             "Content-Type: application/json", "--data-binary", body, "http://ipc" + path});
    return c.Output();
  }
  std::string get(const std::string& path) {
    auto socket = platform::PipeSocketPath(kBackend);
    base::Command c("curl", {"-sS", "-m", "120", "--unix-socket", *socket, "http://ipc" + path});
    return c.Output().first;
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string root_, records_;
  std::unique_ptr<base::Command> corehost_;
  std::unique_ptr<wardhold::testing::Service> service_;
};

TEST_F(ImageUsageTest, AReportIsJudgedOnlyWithTheFlagAndOneItCannotJudgeSendsNothing) {
  for (const char* tool : {"curl"}) {
    if (!base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  std::mutex m;
  std::vector<base::json::Any> events;
  std::string bodies;
  auto analytics = httpclient::httptest::Server::Start([&](const RecordedRequest& r) {
    std::lock_guard lock(m);
    bodies += r.Body;
    auto doc = base::json::Any::parse(r.Body, nullptr, false);
    if (doc.is_object() && doc.contains("batch")) {
      for (const auto& e : doc["batch"]) events.push_back(e);
    }
    return Reply{200, {}, "{}"};
  });
  ASSERT_TRUE(analytics.ok());
  standins::registry::Options ro;
  ro.token_auth = true;
  auto hub = standins::registry::Server::Start(ro);
  ASSERT_TRUE(hub.ok());
  auto analysis = httpclient::httptest::Server::Start([](const RecordedRequest&) {
    return Reply{200, {{"Content-Type", "application/json"}}, R"({"data":{"imagesByDiffIds":[]}})"};
  });
  ASSERT_TRUE(analysis.ok());
  std::string out;
  corehost_ = std::make_unique<base::Command>(
      NORVAK_COREHOST_PATH,
      std::vector<std::string>{"run", "-unattended", "-analytics-port",
                               (*analytics)->Addr().substr((*analytics)->Addr().rfind(':') + 1)});
  // CI: the flag service is not asked, so the transport to the loopback sink stays on.
  corehost_->Env = std::vector<std::string>{"NORVAK_PIPE_DIR=" + dir_.path() + "/pipes",
                                            "NORVAK_FOLDERS_ROOT=" + root_,
                                            "NORVAK_STANDIN_RECORDS=" + records_,
                                            "NORVAK_WMI_DIR=" + service_->WmiDir(),
                                            "PATH=/usr/bin:/bin",
                                            "HOME=" + root_,
                                            "CI=1",
                                            "NORVAK_PUBLIC_REGISTRY=" + (*hub)->URL(),
                                            "NORVAK_IMAGE_ANALYSIS_ORIGIN=" + (*analysis)->URL()};
  corehost_->Stdout = base::Stdio::Capture(&out);
  corehost_->Stderr = base::Stdio::Capture(&out);
  ASSERT_FALSE(corehost_->Start());
  // Start-up under load takes longer than the client's own retries: wait on the answer itself.
  auto client = ipc::NewClient("e2e", kBackend, "BackendAPI");
  ASSERT_TRUE(e2e::await(
      [&] {
        ipc::PingResponse answer;
        return !client->GET("/ping", std::chrono::seconds(10), &answer);
      },
      std::chrono::minutes(3)))
      << "corehost did not answer\n" << out;
  const std::string report = R"({"image":"registry.corp.example:5000/team/secret-app:1","containerID":"c-private",)"
                             R"("env":["PASSWORD=canary-pw"],"binds":["/home/canary-user/src:/src"],)"
                             R"("labels":{"maintainer":"canary-maintainer","com.norvak.compose.project":"canary-project"}})";
  // The flag off: accepted and dropped, nobody asked.
  auto [dropped, droppedErr] = post("/usage/image", report);
  ASSERT_FALSE(droppedErr) << dropped;
  EXPECT_TRUE(base::HasSuffix(dropped, "\n200")) << dropped << "\n" << out;
  EXPECT_TRUE((*hub)->Requests().empty());

  // The remote flag, switched on as a developer does.
  auto features = base::json::Any::parse(get("/features"), nullptr, false);
  ASSERT_TRUE(features.is_object() && features.contains("NorvakPublicImageUsage")) << features.dump();
  auto flag = features["NorvakPublicImageUsage"];
  for (auto& [k, v] : flag.items()) {
    if (base::EqualFold(k, "enabled")) v = true;
  }
  auto [changed, err] = post("/features", base::json::Any{{"NorvakPublicImageUsage", flag}}.dump());
  ASSERT_FALSE(err) << changed;
  ASSERT_TRUE(base::HasSuffix(changed, "\n200")) << changed;

  // Judged now: the public registry is probed, the engine is asked and cannot answer.
  auto [answer, postErr] = post("/usage/image", report);
  ASSERT_FALSE(postErr) << answer;
  EXPECT_FALSE(base::HasSuffix(answer, "\n200")) << answer;
  bool probed = false;
  for (const auto& r : (*hub)->Requests()) {
    probed |= r.Method == "GET" && base::HasPrefix(r.Target, "/token?") && base::Contains(r.Target, "hello-world");
  }
  EXPECT_TRUE(probed) << "the public registry was not probed";
  const size_t asked = (*hub)->Requests().size();
  (void)post("/usage/image", report);
  EXPECT_EQ((*hub)->Requests().size(), asked) << "the probe is made once";

  ::kill(corehost_->Pid(), SIGTERM);
  corehost_->Wait().IgnoreError();
  EXPECT_EQ(corehost_->ExitCode(), 0) << out;
  // The container event tracker ran as corehost's task, on the engine's events.
  EXPECT_TRUE(base::Contains(out + e2e::readFile(root_ + "/.local/share/Norvak/log/host/corehost.log"),
                             "ContainerEventTracker: while listening to container events"))
      << out;

  std::lock_guard lock(m);
  EXPECT_FALSE(events.empty()) << "the analytics sink heard nothing at all";
  for (const auto& e : events) EXPECT_NE(e.value("event", ""), "eventImageRegistry") << e.dump();
  for (const char* secret : {"canary", "corp.example", "secret-app"}) {
    EXPECT_FALSE(base::Contains(bodies, secret)) << secret << " reached the analytics";
  }
}

}  // namespace
}  // namespace norvak
