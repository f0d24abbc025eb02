// The routes of a running corehost that reach what keeps the user's data: the volume backups
// and exports, and the file-share daemon.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/pipe.h"
#include "sync/pkg/service/daemon/daemon.h"
#include "sync/pkg/service/rpc/rpc_testing.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// The UI's volume routes through corehost: progress, a backup schedule kept across a restart and
// streamed, the export log streamed with curl -N, and the route's own checks.
TEST_F(CorehostTest, TheVolumeRoutesKeepSchedulesAcrossARestartAndStreamThem) {
  // The --unix-socket option wants a file system path, so the pipe's name is translated once here;
  // the ASSERT ends the test before request can dereference a failed result.
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // Runs curl with a chosen verb, which the DELETE below needs, and returns the body, a newline
  // and the status code. A failed transfer is reported here, while an HTTP error status comes back
  // as text for the caller to compare.
  auto request = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    // The status follows the body directly: an empty body gives "\n200", and a JSON body that ends
    // in its own newline gives "{}\n\n200".
    std::vector<std::string> args = {"-sS", "-m", "120", "-X", method, "-w", "\n%{http_code}", "--unix-socket", *socket};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << method << " " << path << ": " << err.Message();
    return out;
  };
  const std::string daily = R"({"backup":{"type":"FileBackup","path":"/b","fileName":"b.tar"},"overwriteData":true,)"
                            R"("recurrence":{"frequency":"daily","time":"2026-03-01T09:05:00Z"}})";
  // Run 0 posts the schedule and run 1 does not, so what run 1 streams can only come from what run
  // 0 stored.
  for (int run = 0; run < 2; run++) {
    std::string out;
    base::Command& corehost = start({"run", "-unattended"}, &out);
    ping();
    EXPECT_EQ(request("GET", "/volume/progress"), "{}\n\n200");
    if (run == 0) {
      EXPECT_EQ(request("POST", "/volume/data/backup", daily), "\n200");
      // The expected prefix is exactly 30 characters long, so the parser's wording after the colon
      // is not compared.
      EXPECT_EQ(request("POST", "/volume/export/registry?volume=data", R"({"reference":"alpine"})").substr(0, 30),
                R"({"message":"parsing reference:)");
    }
    const std::string schedules = stream(kBackendPipe, "/volume/backup", R"("volumeId":"data")");
    EXPECT_TRUE(base::Contains(schedules, "data: {")) << schedules;
    EXPECT_TRUE(base::Contains(schedules, R"("volumeId":"data")")) << schedules;
    // The refused export must leave no entry, so the log holds an empty list in both runs.
    const std::string exports = stream(kBackendPipe, "/volume/data/exportlog", "data: []");
    EXPECT_TRUE(base::Contains(exports, "data: []")) << exports;
    if (run == 1) {
      EXPECT_EQ(request("DELETE", "/volume/data/backup"), "\n200");
    }
    ::kill(corehost.Pid(), SIGTERM);
    // Wait's error is dropped because the exit code is checked next: 0 means corehost handled
    // SIGTERM and ended by itself.
    corehost.Wait().IgnoreError();
    EXPECT_EQ(corehost.ExitCode(), 0) << out;
  }
  // The DELETE empties the schedule file but does not remove it: an empty object and a newline
  // stay behind.
  EXPECT_EQ(readFile(localDir() + "/volume-backup-schedule.json"), "{}\n");
  EXPECT_EQ(readFile(localDir() + "/volume-backup-exports.json"), "{}\n");
}

TEST_F(CorehostTest, TheFileShareRoutesReachTheDaemon) {
  std::string out;
  // HOME points into the test's root, which is where the daemon's directory is looked for at the
  // end.
  base::Command& corehost = start({"run", "-unattended"}, &out, {"HOME=" + root_});
  ping();
  // The daemon is a supervised task: it may start a moment after the backend answers.
  std::string config;
  // Up to 200 tries with pauses of 50 ms give about 10 seconds, besides the time of the requests.
  // The last body is kept, so a timeout shows what was answered.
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
  // Only the message and the status are matched, so the wrapping around the message may change.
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
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  // The daemon's directory stays after shutdown, although the endpoint record inside it must not.
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/.norvak/syncwright/daemon"));
  EXPECT_FALSE(std::filesystem::exists(record)) << "the endpoint record outlived corehost";
}

}  // namespace
}  // namespace norvak
