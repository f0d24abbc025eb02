// The usage analytics and the request telemetry of a running corehost, at a loopback analytics
// service and the collector's socket.
#include <signal.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_any.h"
#include "base/process.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/telemetry/otlp/metrics_service.pb.h"
#include "common/pkg/telemetry/otlptest/receiver.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// A command-line command's duration metric as the command-line tool exports it, in a gRPC frame.
std::string commandTimeExport() {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* service = rm->mutable_resource()->add_attributes();
  service->set_key("service.name");
  service->mutable_value()->set_string_value("norvak");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("norvak_desktop");
  auto* m = sm->add_metrics();
  m->set_name("command.time");
  auto* dp = m->mutable_sum()->add_data_points();
  dp->set_as_double(2500);
  auto attr = [&](const std::string& k) {
    auto* kv = dp->add_attributes();
    kv->set_key(k);
    return kv->mutable_value();
  };
  attr("command.name")->set_string_value("ps");
  attr("command.status.code")->set_int_value(17);
  attr("command.stdin.isatty")->set_bool_value(true);
  const std::string body = req.SerializeAsString();
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
  return frame + body;
}

// The usage analytics of the running backend: counters reported over the API, and a command-line
// command's metric sent to the collector's user-analytics socket, reach the heartbeat that a
// request has sent and the command-line usage sent at shutdown; the last heartbeat goes out at
// shutdown, and with system telemetry on every API request is counted and timed, reaching the
// collector's socket and from there the upload endpoint.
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
  // The upload endpoint of system telemetry, where corehost's own collector sends what it gets.
  telemetry::otlptest::Receiver collector;
  auto upload = httpclient::httptest::Server::Start([&](const httpclient::httptest::RecordedRequest& r) {
    return httpclient::httptest::Reply{collector.Export(r.Target, r.Body), {}, ""};
  });
  ASSERT_TRUE(upload.ok());
  // The usage-event tracker stamps every event with the installation's version.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  // The heartbeat names the keys the installer set, never their values.
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/install-settings.json")
      << R"({"wslEngineEnabled": false, "proxyHttpMode": "system"})";

  std::string out;
  // CI: the flag service is not asked, so the transport to the loopback service stays on.
  base::Command& corehost = start({"run", "-unattended", "-telemetry", "-telemetry-endpoint=" + (*upload)->URL(), "-analytics-port", port},
                                  &out, {"CI=1"});
  ping();
  // The command-line tools' own server takes usage into the same figures.
  struct report {
    const char* pipe;
    std::string path, body;
  };
  for (const auto& [pipe, path, body] : std::vector<report>{
           {kBackendPipe, "/usage", R"({"command":"ContainerStartCliLinux"})"},
           {kBackendPipe, "/usage", R"({"command":"ContainerStartCliLinux","count":2})"},
           {kCLIPipe, "/usage", R"({"command":"ContainerStartCliLinux","count":4})"},
           {kBackendPipe, "/usage", R"({"command":"build","source":"cli","status":"ok","durationSecs":1.5})"},
           {kBackendPipe, "/analytics/track/oom-kills", ""},
           {kBackendPipe, "/usage/send", ""}}) {
    auto [answer, err] = curl(pipe, path, body.empty() ? "{}" : body);
    ASSERT_FALSE(err) << path << ": " << err.Message() << "\n" << out;
    EXPECT_EQ(answer.substr(answer.rfind('\n') + 1), "200") << path << ": " << answer;
  }
  // The command-line tool's metric goes collector → usage record → the backend's "/usage".
  const std::string sock = localDir() + "/run/userAnalyticsOtlpHttp.sock";
  ASSERT_TRUE(await([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(60))) << log();
  const std::string frame = dir_.path() + "/command-time.grpc";
  std::ofstream(frame, std::ios::binary) << commandTimeExport();
  base::Command exported("curl", {"-sS", "-i", "--http2-prior-knowledge", "--max-time", "20", "--unix-socket", sock, "-H",
                                  "content-type: application/grpc", "-H", "te: trailers", "--data-binary", "@" + frame,
                                  "http://localhost/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"});
  auto [exportAnswer, exportErr] = exported.Output();
  ASSERT_FALSE(exportErr) << exportErr.Message();
  EXPECT_NE(exportAnswer.find("grpc-status: 0"), std::string::npos) << exportAnswer;
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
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
  EXPECT_EQ(requested["properties"]["containerStartCliLinux"], 7);
  EXPECT_EQ(requested["properties"]["oomKills"], 1);
  EXPECT_GT(requested["properties"]["appRunningSince"].get<double>(), 0);
  // The host's and the settings' collectors registered by the analytics client.
  EXPECT_GT(requested["properties"]["hostLogicalCPUs"].get<int64_t>(), 0);
  // The Windows release the stand-in host keeps in its registry.
  EXPECT_EQ(requested["properties"]["distro_name"], "22621.1.amd64fre.ni_release.220506-1250") << requested.dump();
  EXPECT_EQ(requested["properties"]["distro_version"], "Professional");
  EXPECT_EQ(requested["properties"]["distro_release"], "2009");
  {
    // Whatever corehost's start-up left in the tools' configuration decides the flag.
    std::ifstream in(root_ + "/.norvak/config.json");
    const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = base::json::Any::parse(config.empty() ? std::string("{}") : config, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << config;
    const bool noStore = parsed.value("credsStore", std::string()).empty();
    EXPECT_EQ(requested["properties"]["usingPlaintextAuth"], noStore) << config;
  }
  EXPECT_EQ(requested["properties"]["automaticUpdates"], true);
  EXPECT_EQ(requested["properties"]["reportCacheSize"], -1);
  EXPECT_TRUE(requested["properties"]["publicFeatures"].is_array()) << requested.dump();
  // The policy, install-settings, WSL and engine collectors, with no policy, WSL or engine here.
  EXPECT_EQ(requested["properties"]["installSettings"], "proxyHttpMode,wslEngineEnabled") << requested.dump();
  EXPECT_EQ(requested["properties"]["adminFileExists"], false) << requested.dump();
  EXPECT_EQ(requested["properties"]["adminSettingsKeys"], "") << requested.dump();
  EXPECT_TRUE(requested["properties"].contains("orgEnforcementMethod")) << requested.dump();
  EXPECT_EQ(requested["properties"]["wslExtraData"].size(), 1u) << requested.dump();
  EXPECT_EQ(requested["properties"]["compose_running_containers"], 0) << requested.dump();
  // Counters go into one heartbeat; the command-line usage is drained before the last one.
  auto last = find("shutdown");
  EXPECT_FALSE(last["properties"].contains("containerStartCliLinux")) << last.dump();
  EXPECT_EQ(last["properties"]["oomKills"], 0);
  std::map<std::string, base::json::Any> cliUsage;
  {
    std::lock_guard lock(m);
    for (const auto& e : events) {
      if (e.value("event", "") == "dailyCliUsage") cliUsage[e["properties"].value("command", "")] = e["properties"];
    }
  }
  ASSERT_EQ(cliUsage.size(), 2u) << out;
  EXPECT_EQ(cliUsage["build"]["duration_secs"], 1.5);
  const auto& ps = cliUsage["ps"];
  EXPECT_EQ(ps.value("status", ""), "failure-build") << ps.dump();
  EXPECT_EQ(ps.value("context", ""), "tavro") << ps.dump();
  EXPECT_EQ(ps.value("source", ""), "cli") << ps.dump();
  EXPECT_EQ(ps["duration_secs"], 2.5) << ps.dump();
  EXPECT_EQ(ps["invocations_from_terminal"], 1) << ps.dump();

  // The request telemetry of the backend API, flushed at shutdown.
  auto counted = collector.WaitMetric("norvak_desktop_request", [](const telemetry::otlptest::ReceivedMetric& metric) {
    for (auto p : metric.points) {
      if (p.attributes["path"] == "/usage" && p.attributes["method"] == "POST" && p.value == 4) return true;
    }
    return false;
  });
  EXPECT_TRUE(counted) << "the four POSTs of /usage (three here, one by the collector) were not counted\n" << log();
  EXPECT_TRUE(collector.WaitMetric("norvak_desktop_request_duration", [](auto&) { return true; }));
}

}  // namespace
}  // namespace norvak
