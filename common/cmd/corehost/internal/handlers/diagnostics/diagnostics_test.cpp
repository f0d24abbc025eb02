// The diagnostics routes through curl, host and VM callers, with a program in medicor's place
// that records how it was run and behaves as each test asks.
#include "common/cmd/corehost/internal/handlers/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_any.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers::diagnostics {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string body;
};

class DiagnosticsRoutes : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    dir = root_ + "/t";
    fs::create_directories(dir + "/tmp");
    env_.Set("HOME", dir);
    env_.Set("APPDATA", dir + "/roaming");
    env_.Set("TMPDIR", dir + "/tmp");
    paths::Init(paths::ModeHost);
    UserID("0f8fad5b-d9cb-469f-a165-70867728950e");
  }

  void UserID(const std::string& id) {
    const std::string file = paths::UserPaths().UserIDFile();
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << id << "\n";
  }

  // A stand-in for medicor: appends its arguments to calls, its pid to pids, then runs body.
  void Program(const std::string& body) {
    program = dir + "/medicor";
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> " << dir << "/calls\necho $$ >> " << dir << "/pids\n" << body << "\n";
    ::chmod(program.c_str(), 0755);
  }

  void Start(std::string path) {
    handler = std::make_unique<Handler>(std::move(path), std::make_shared<launcher>());
    ipc::Server* server = MakeServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({handler.get()});
    ServePipe(*server, "diag-routes");
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    vm = "http://" + (*tcp)->Address();
    Serve(*server, std::move(*tcp));
  }
  void TearDown() override {
    handler.reset();
    IPCTest::TearDown();
  }

  Answer Curl(const std::string& method, const std::string& route, bool fromVM = false, const std::string& body = "") {
    std::string cmd = "curl -sS -X " + method + " -w '\\n%{http_code}' ";
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    cmd += fromVM ? vm + route : "--unix-socket " + SocketPath("diag-routes") + " http://ipc" + route;
    std::string out = ipc::testing::RunCommand(cmd);
    const auto nl = out.rfind('\n');
    std::string text = out.substr(0, nl);
    if (!text.empty() && text.back() == '\n') text.pop_back();  // JSON answers end with a line end
    return {std::atoi(out.c_str() + nl + 1), text};
  }

  // The first status read that is not "running": the run's outcome.
  Answer Outcome() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
      Answer a = Curl("GET", "/diagnostics/status");
      if (a.body != R"({"state":"running"})") return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the run did not end within 60 s";
    return {};
  }

  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(dir + "/" + name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Waits for the stand-in to have started n times.
  bool Started(size_t n) {
    return testmain::WaitUntil([&] { return Lines("pids").size() >= n; });
  }

  platform::testing::ScopedEnv env_;
  std::string dir, program, vm;
  std::unique_ptr<Handler> handler;
};

TEST_F(DiagnosticsRoutes, GatherIsReadyOnceThenNotStarted) {
  Program("exit 0");
  Start(program);
  EXPECT_EQ(Curl("GET", "/diagnostics/status").body, R"({"state":"notStarted"})");
  Answer a = Curl("POST", "/diagnostics/gather");
  ASSERT_EQ(a.status, 200) << a.body;
  auto bundle = base::json::Any::parse(a.body);
  const std::string id = bundle["id"].get<std::string>();
  ASSERT_EQ(id.size(), 51u) << id;
  EXPECT_EQ(id.substr(0, 37), "0F8FAD5B-D9CB-469F-A165-70867728950E/");
  EXPECT_EQ(bundle["path"], dir + "/tmp/" + id + ".zip");
  EXPECT_EQ(Outcome().body, R"({"state":"ready"})");
  EXPECT_EQ(Curl("GET", "/diagnostics/status").body, R"({"state":"notStarted"})");
  EXPECT_EQ(Lines("calls"), std::vector<std::string>{"-path " + dir + "/tmp gather -id " + id});

  // An upload runs medicor with the identifier as sent, checked by medicor alone.
  ASSERT_EQ(Curl("POST", "/diagnostics/upload", false, R"({"id":"not-an-id","path":"/ignored"})").status, 200);
  EXPECT_EQ(Outcome().body, R"({"state":"ready"})");
  EXPECT_EQ(Lines("calls").back(), "-path " + dir + "/tmp upload -id not-an-id");
  EXPECT_EQ(Curl("POST", "/diagnostics/upload", false, "{").status, 400);
}

TEST_F(DiagnosticsRoutes, SecondGatherIsRefusedAndCancelKillsTheRun) {
  Program("exec sleep 300");
  Start(program);
  ASSERT_EQ(Curl("POST", "/diagnostics/gather").status, 200);
  ASSERT_TRUE(Started(1)) << "medicor did not start within 60 s";
  Answer again = Curl("POST", "/diagnostics/gather");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, R"({"message":"diagnose already running"})");
  EXPECT_EQ(Curl("POST", "/diagnostics/upload", false, R"({"id":"x"})").body, R"({"message":"diagnose already running"})");
  EXPECT_EQ(Lines("calls").size(), 1u) << "no second medicor";
  const pid_t pid = std::stoi(Lines("pids")[0]);
  EXPECT_EQ(Curl("POST", "/diagnostics/cancel").status, 200);
  Answer outcome = Outcome();
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, R"({"message":": signal: killed"})");
  EXPECT_NE(::kill(pid, 0), 0) << "medicor still runs";
  EXPECT_EQ(Curl("GET", "/diagnostics/status").body, R"({"state":"notStarted"})");
  EXPECT_EQ(Curl("POST", "/diagnostics/cancel").status, 200) << "nothing runs: cancel still succeeds";
  EXPECT_EQ(Curl("GET", "/diagnostics/status").body, R"({"state":"notStarted"})");
}

// A failed run's outcome carries the end of medicor's output, at most 1 MiB of it.
TEST_F(DiagnosticsRoutes, FailedRunKeepsTheLastMiBOfOutput) {
  Program("head -c 3145728 /dev/zero | tr '\\0' x\necho\necho 'Error gathering: the end' >&2\nexit 1");
  Start(program);
  ASSERT_EQ(Curl("POST", "/diagnostics/gather").status, 200);
  Answer outcome = Outcome();
  EXPECT_EQ(outcome.status, 500);
  auto message = base::json::Any::parse(outcome.body)["message"].get<std::string>();
  const std::string tail = "\nError gathering: the end\n: exit status 1";
  EXPECT_EQ(message.size(), kOutputLimit + std::string(": exit status 1").size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  EXPECT_EQ(message.substr(0, 4), "xxxx");
}

TEST_F(DiagnosticsRoutes, RefusalsThatLeaveNothingRunning) {
  Program("exit 0");
  Start(program);
  // The VM may read the state but never start, upload or stop a run.
  EXPECT_EQ(Curl("POST", "/diagnostics/gather", true).status, 403);
  EXPECT_EQ(Curl("POST", "/diagnostics/upload", true, R"({"id":"x"})").status, 403);
  EXPECT_EQ(Curl("POST", "/diagnostics/cancel", true).status, 403);
  EXPECT_EQ(Curl("GET", "/diagnostics/status", true).body, R"({"state":"notStarted"})");
  EXPECT_TRUE(Lines("calls").empty());

  UserID("anonymousID");
  Answer a = Curl("POST", "/diagnostics/gather");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.rfind(R"({"message":"\"anonymousID/)", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(R"(does not match \u003cUUID\u003e/YYYYMMDDhhmmss format"})"), std::string::npos) << a.body;
  EXPECT_EQ(Curl("GET", "/diagnostics/status").body, R"({"state":"notStarted"})");
}

TEST_F(DiagnosticsRoutes, UnknownProgramIsRefused) {
  Start("");
  EXPECT_EQ(Curl("POST", "/diagnostics/gather").body, R"({"message":"cannot find diagnose executable"})");
  EXPECT_EQ(Curl("GET", "/diagnostics/status").body, R"({"state":"notStarted"})");
}

}  // namespace
}  // namespace norvak::corehost::handlers::diagnostics
