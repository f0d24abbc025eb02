// Cloud mode through the running backend: each daemon's flag starts its plug-in's daemon, the
// routes reach it on its pipe, and the flag's end stops it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/process.h"
#include "platform/pipe.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

class CorehostCloudTest : public CorehostTest {
 protected:
  std::pair<int, std::string> get(const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kBackendPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    const auto nl = answer.rfind('\n');
    if (nl == std::string::npos) return {0, answer};
    std::string text = answer.substr(0, nl);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {std::stoi(answer.substr(nl + 1)), text};
  }
  void setFlag(bool on, const std::string& name = "NorvakCloud") {
    auto [status, body] = get("/features");
    ASSERT_EQ(status, 200) << body;
    auto feature = base::json::Any::parse(body)[name];
    feature["enabled"] = on;
    auto [changed, answer] = get("/features", base::json::Any{{name, feature}}.dump());
    ASSERT_EQ(changed, 200) << answer;
  }
  std::vector<base::json::Any> calls(const std::string& daemon = "cloud") {
    std::vector<base::json::Any> out;
    std::ifstream in(records_ + "/" + daemon + "-daemon-calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(base::json::Any::parse(line));
    return out;
  }
  // corehost's output, kept past a failed check: its capture writes here until TearDown.
  std::string out_;
};

TEST_F(CorehostCloudTest, TheFlagsRunTheDaemonsThatTheRoutesReach) {
  std::filesystem::create_directories(root_ + "/.norvak/cli-plugins");
  std::filesystem::create_symlink(NORVAK_CLOUD_PLUGIN_PATH, root_ + "/.norvak/cli-plugins/norvak-cloud.exe");
  std::filesystem::create_symlink(NORVAK_CADENZA_PLUGIN_PATH, root_ + "/.norvak/cli-plugins/norvak-cadenza.exe");
  const std::string engine =
      R"({"metadata": {"name": "e1"}, "spec": {"engineName": "e1", "user": "ann", "organization": "acme"},
          "status": {"status": "running"}})";
  std::ofstream(records_ + "/cadenza-daemon.json")
      << R"({"engines": {"list": {"items": [)" << engine << R"(]}}, "watchEnd": true,
             "watch": [{"change": {"eventType": 0, "newEngine": )" << engine << R"(}},
                       {"change": {"eventType": 2, "oldEngine": )" << engine << R"(}}]})";
  std::ofstream(records_ + "/cloud-daemon.json")
      << R"({"status": {"status": 1, "sessionId": "s1", "accountName": "acme", "engineStatus": 1},
             "accounts": {"user": {"id": "u1", "username": "ann"}, "orgs": [{"orgname": "acme"}]}})";
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "AllowExperimentalFeatures": true})";
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  std::string& out = out_;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  // Off by default: no daemon, and the routes say so.
  auto [down, downBody] = get("/cloud/status");
  EXPECT_EQ(down, 500) << downBody;
  EXPECT_NE(downBody.find("service is unavailable"), std::string::npos) << downBody;

  setFlag(true);
  std::pair<int, std::string> status;
  ASSERT_TRUE(await([&] {
    status = get("/cloud/status");
    return status.first == 200;
  })) << status.second << "\n" << out;
  EXPECT_EQ(status.second,
            R"({"accountName":"acme","builderStatus":"BSUnknown","engineStatus":"ESReady","sessionId":"s1","status":"CSEnabled"})");
  EXPECT_EQ(get("/cloud/accounts").second, R"({"orgs":[{"orgname":"acme"}],"user":{"id":"u1","username":"ann"}})");
  EXPECT_EQ(get("/cloud/connect", R"({"accountName":"acme"})").first, 200);
  auto info = get("/cloud/daemon/info");
  ASSERT_EQ(info.first, 200) << info.second;
  const int pid = base::json::Any::parse(info.second)["pid"].get<int>();
  EXPECT_GT(pid, 0);
  const std::string record = readFile(localDir() + "/tasks/" + std::to_string(pid) + ".json");
  EXPECT_NE(record.find("norvak-cloud"), std::string::npos) << "the pid file names the plug-in: " << record;
  auto seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["method"], "/cloud.daemon.v1.Daemon/DaemonInfo");
  EXPECT_EQ(seen.back()["authority"], "NorvakCloud");
  // The daemons' framework appends its own version to ours.
  const std::string agent = seen.back()["userAgent"].get<std::string>();
  EXPECT_TRUE(agent.starts_with("Norvak-Desktop/") && agent.find(" (windows; amd64) grpc-c++/") != std::string::npos)
      << agent;

  // The flag's end stops the daemon with its own stop command.
  setFlag(false);
  ASSERT_TRUE(await([&] { return ::kill(pid, 0) != 0; })) << "the daemon still runs\n" << out;
  EXPECT_EQ(calls().back()["method"], "/cloud.daemon.v1.Daemon/DaemonStop");
  EXPECT_NE(get("/cloud/status").second.find("service is unavailable"), std::string::npos);

  // The remote-build daemon likewise, on the pipe of the environment corehost chose.
  EXPECT_NE(get("/cadenza/engines").second.find("service is unavailable"), std::string::npos);
  setFlag(true, "Cadenza");
  std::pair<int, std::string> engines;
  ASSERT_TRUE(await([&] {
    engines = get("/cadenza/engines");
    return engines.first == 200;
  })) << engines.second << "\n" << out;
  EXPECT_EQ(engines.second, R"({"items":[{"metadata":{"creationTimestamp":null,"name":"e1"},"spec":{"configSpec":)"
                            R"({"hardwareConfig":{"cpuResource":{"limit":"","request":""},"gpuResource":{"limit":"",)"
                            R"("request":""},"memoryResource":{"limit":"","request":""}}},"engineName":"e1",)"
                            R"("organization":"acme","user":"ann"},"status":{"cluster":{},"status":"running"}}]})");
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command watch("curl", {"-sS", "-N", "--unix-socket", *socket, "http://ipc/cadenza/engines/watch"});
  auto [events, watchErr] = watch.Output();
  EXPECT_FALSE(watchErr) << watchErr.Message();
  EXPECT_EQ(events.find(R"("type":"ADD")"), events.rfind(R"("type":"ADD")")) << events;
  EXPECT_LT(events.find(R"("type":"ADD")"), events.find(R"("type":"DELETE")")) << events;
  const auto cadenzaCalls = calls("cadenza");
  ASSERT_FALSE(cadenzaCalls.empty());
  EXPECT_EQ(cadenzaCalls.back()["method"], "/CloudEngines/CloudEngineWatch");
  EXPECT_EQ(cadenzaCalls.back()["authority"], "Cadenza");
  setFlag(false, "Cadenza");
  ASSERT_TRUE(await([&] { return calls("cadenza").back()["method"] == "/Daemon/DaemonStop"; })) << out;
  ASSERT_TRUE(await([&] { return get("/cadenza/engines").second.find("service is unavailable") != std::string::npos; }));

  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
