// corehost as a separate process: its backend pipe answers our IPC client and real curl,
// and it stops cleanly on SIGTERM with its log file written.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/regex.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak {
namespace {

constexpr const char* kBackendPipe = R"(\\.\pipe\norvakBackendApiServer)";

struct RouteEntry {
  std::string Method;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(RouteEntry, (), (Method, Path))

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CorehostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    env_.Set("NORVAK_FOLDERS_ROOT", dir_.path() + "/root");
    env_.Unset("DEVHOME");
    // The client's log lines land in this test's folder too.
    env_.Set("LOCALAPPDATA", dir_.path() + "/client");
    corehost_.Env = std::vector<std::string>{
        "NORVAK_PIPE_DIR=" + dir_.path() + "/pipes",
        "NORVAK_FOLDERS_ROOT=" + dir_.path() + "/root",
        "PATH=/usr/bin:/bin",
    };
    corehost_.Stdout = base::Stdio::Capture(&output_);
    corehost_.Stderr = base::Stdio::Capture(&output_);
    ASSERT_FALSE(corehost_.Start());
  }

  void TearDown() override {
    if (corehost_.Pid() > 0 && corehost_.ExitCode() < 0 && corehost_.TermSignal() == 0) {
      ::kill(corehost_.Pid(), SIGKILL);
      (void)corehost_.Wait();
    }
  }

  // Stops corehost the way a service manager does and returns its exit error.
  base::Error Stop() {
    ::kill(corehost_.Pid(), SIGTERM);
    return corehost_.Wait();
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string output_;
  base::Command corehost_{NORVAK_COREHOST_PATH, {"run"}};
};

TEST_F(CorehostTest, BackendPipeServesClientsOfOtherProcesses) {
  // corehost may not listen yet: the client's ping-and-retry covers the start-up.
  auto client = ipc::NewClient("e2e", kBackendPipe, "BackendAPI");
  ipc::PingResponse ping;
  ASSERT_FALSE(client->GET("/ping", std::chrono::seconds(30), &ping)) << output_;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_NEAR(static_cast<double>(ping.ServerTime),
              static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), 60e9);

  std::vector<RouteEntry> routes;
  ASSERT_FALSE(client->GET("/", std::chrono::seconds(10), &routes));
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].Path, "/ping");
  EXPECT_EQ(routes[1].Path, "/");
  EXPECT_EQ(routes[2].Path, "/debug/stacks");

  base::Error missing = client->GET("/no/such/route", std::chrono::seconds(10));
  auto* status = base::As<httpstatus::HTTPError>(missing);
  ASSERT_NE(status, nullptr) << missing.Message();
  EXPECT_EQ(status->Code, 404);
  EXPECT_EQ(status->BodyMessage, "Not Found");

  // Real curl, as a user would ask.
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command curl("curl", {"-sS", "--unix-socket", *socket, "http://ipc/ping"});
  auto [body, err] = curl.Output();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(body.rfind("{\"serverTime\":", 0), 0u) << body;

  ASSERT_FALSE(Stop()) << output_;
  EXPECT_EQ(corehost_.ExitCode(), 0);
  // Standard error is a pipe here, and still carries the console form and time layout.
  const auto consoleLine =
      base::Regexp::MustCompile(R"(\[\d{2}:\d{2}:\d{2}\.\d{9}Z\]\[main\.main {13}\] backend API on [^\r\n]*\r\n)");
  EXPECT_TRUE(consoleLine.MatchString(output_)) << output_;

  // Each request left its arrival and answer lines in corehost's own log file.
  const std::string log = ReadFile(dir_.path() + "/root/.local/share/Norvak/log/host/corehost.log");
  EXPECT_NE(log.find("BackendAPI for component BackendCMD"), std::string::npos) << log;
  EXPECT_NE(log.find("S<-C " + client->Name() + " GET /ping"), std::string::npos) << log;
  EXPECT_NE(log.find("S->C " + client->Name() + " GET / ("), std::string::npos) << log;
  EXPECT_NE(log.find("S<-C curl/"), std::string::npos) << log;
}

}  // namespace
}  // namespace norvak
