// The update routes of a running corehost against nginx as the update host.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/update/nginx_testing.h"
#include "common/cmd/corehost/internal/update/signing_testing.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "platform/pipe.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// The update routes through the running backend against nginx as the update host: a check
// finds the build of the appcast, the download fetches and checks the installer, and applying
// starts it with its command line; the stream carries each state.
TEST_F(CorehostTest, TheUpdateRoutesFindDownloadCheckAndStartTheInstaller) {
  const std::string www = dir_.path() + "/www";
  // An ofstream creates no missing folders, so the appcast's folder has to exist before the file
  // is written.
  std::filesystem::create_directories(www + "/win/main/amd64");
  // The same bytes are served, signed, measured and hashed below, so the signature, length and
  // checksum agree with the download.
  const std::string installer = readFile(NORVAK_INSTALLER_STANDIN_PATH);
  corehost::update::testing::SigningKey key;
  std::ofstream(www + "/Norvak Installer.exe", std::ios::binary) << installer;
  std::ofstream(www + "/Norvak Installer.exe.sig", std::ios::binary) << key.Sign(installer);
  std::ofstream(dir_.path() + "/installers.pem") << key.PublicPEM();
  auto nginx = corehost::update::testing::Nginx::Start(www, dir_.path() + "/nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error().Message();
  const std::string url = (*nginx)->URL();
  // Built only once nginx runs, because the artifact's address needs its URL; %20 stands for the
  // space in the file name.
  base::json::Any appcast = {
      {"items",
       {{{"appVersion", "4.110.0"}, {"buildNumber", "110"}, {"visibility", "public"},
         {"highlights", {{{"description", "Faster"}}}},
         {"artifacts",
          {{{"type", "exe"}, {"url", url + "/Norvak%20Installer.exe"}, {"length", std::to_string(installer.size())},
            {"checksum", "sha256:" + corehost::update::testing::Sha256Hex(installer)}}}}}}}};
  std::ofstream(www + "/win/main/amd64/appcast.json") << appcast.dump();
  // The installed build is 100 and the appcast offers 110, so the check has an update to find.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json")
      << R"({"appVersion":"4.100.0","buildNumber":"100"})";

  std::string out;
  // The public half of the key that signed the installer goes in through the environment.
  base::Command& corehost =
      start({"run", "-unattended"}, &out, {"NORVAK_UPDATE_PUBLIC_KEY=" + dir_.path() + "/installers.pem"});
  ping();
  // An empty body makes a GET, so routes that need a POST but no arguments get "{}". The status
  // code is the answer's last line: from "{...}\n200" the part after the last newline is compared
  // with "200" and the rest is parsed.
  auto call = [&](const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kBackendPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    const auto nl = answer.rfind('\n');
    EXPECT_EQ(answer.substr(nl + 1), "200") << path << ": " << answer << "\n" << out;
    std::string got = answer.substr(0, nl);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    // An empty body becomes an empty value and never reaches the parser.
    return got.empty() ? base::json::Any() : base::json::Any::parse(got);
  };
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // Subscribed before the check is asked for, so that its move to updateAvailable is not missed.
  ipc::testing::StreamingCurl events(*socket, "/update/events");
  // The next state the stream moves to: a background check may publish the state it found again
  // (the start-up check can end after the subscription on a loaded machine), which is no move.
  std::string lastStatus;
  // Events upToDate, upToDate, updateAvailable give upToDate on the first call and updateAvailable
  // on the second. lastStatus starts empty, so the first event counts as a move.
  auto nextStatus = [&] {
    for (std::string line = events.Line(); !line.empty(); line = events.Line()) {
      if (!line.starts_with("data:")) continue;
      auto status = base::json::Any::parse(line.substr(5))["updateStatus"].get<std::string>();
      if (status == lastStatus) continue;
      lastStatus = status;
      return status;
    }
    // Equals no state, so a stream that ended early fails the caller's comparison.
    return std::string("<end of stream>");
  };
  EXPECT_EQ(call("/update")["currentBuild"], "100");
  EXPECT_EQ(nextStatus(), "upToDate");

  auto checked = call("/update/check", base::json::Any{{"appcastUrl", url + "/win/main/amd64/appcast.json"}}.dump());
  EXPECT_EQ(checked["updateStatus"], "updateAvailable") << checked.dump();
  EXPECT_EQ(checked["targetBuild"], "110");
  EXPECT_EQ(nextStatus(), "updateAvailable");
  EXPECT_EQ(call("/update/highlights/4.110.0")["highlights"], "Faster");
  // An unknown version is no error: call still expects status 200, with empty highlights.
  EXPECT_EQ(call("/update/highlights/9.9.9")["highlights"], "");

  call("/update/download", "{}");
  // The download is followed by polling the state, not judged by the answer to the POST.
  ASSERT_TRUE(await([&] { return call("/update")["updateStatus"] == "prepareInstallComplete"; })) << out;
  const std::string downloaded = call("/update")["downloadedFilePath"].get<std::string>();
  EXPECT_TRUE(downloaded.ends_with("/Temp/NorvakDesktopUpdates/Norvak Installer (110).exe") ||
              downloaded.find("Norvak Installer 0x") != std::string::npos)
      << downloaded;

  call("/update/apply", "{}");
  // Stops the test while there is no launch record, since the next line takes element 0.
  ASSERT_TRUE(await([&] { return !standins::launchrecord::Read(records_ + "/installer.jsonl").empty(); })) << out;
  auto launch = standins::launchrecord::Read(records_ + "/installer.jsonl")[0];
  // The first argument ties the launch to the very file the route reported; the comparison also
  // fixes the order of the options.
  EXPECT_EQ(launch.Argv, (std::vector<std::string>{downloaded, "install", "--auto-update", "--confirm",
                                                   "--auto-close-and-start-app", "--unattended",
                                                   "--disable-version-check"}));
  EXPECT_EQ(call("/update/reset", "{}")["updateStatus"], "upToDate");
  ::kill(corehost.Pid(), SIGTERM);
  // The exit code is read only after the wait; 0 means corehost handled SIGTERM and ended by
  // itself.
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
