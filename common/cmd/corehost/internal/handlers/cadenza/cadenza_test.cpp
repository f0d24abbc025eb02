#include "common/cmd/corehost/internal/handlers/cadenza/cadenza.h"

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/cloud/cadenza.h"
#include "common/cmd/corehost/internal/cloud/manager.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/version/version_testing.h"
#include "standins/cadenzadaemon/cadenzadaemon.h"

namespace norvak::corehost::handlers::cadenza {
namespace {

constexpr const char* kDaemonPipe = R"(\\.\pipe\cadenza-prod-daemon.grpc)";

// A change of the watch as the daemon sends it: engine e<n> added.
base::json::Any added(int n, int type = 0) {
  return {{"change",
           {{"eventType", type},
            {"newEngine",
             {{"metadata", {{"name", "e" + std::to_string(n)}, {"labels", {{"team", "build"}}}}},
              {"spec", {{"engineName", "e" + std::to_string(n)}, {"user", "ann"}, {"organization", "acme"}}},
              {"status", {{"status", "running"}, {"cluster", {{"url", "tcp://engine.example:2376"}}}}}}}}}};
}

class CadenzaRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    corehost::cloud::SelectEnvironment(false);  // prod
    // The user agent's version, without an installation.
    oldSwitch_ = version::testing::SetBuildSwitch("1");
    files_ = {root_ + "/cadenza-daemon.json", root_ + "/cadenza-daemon-calls.jsonl"};
    handler_ = std::make_shared<Handler>(
        std::make_shared<ClientGetter>([] { return corehost::cloud::NewCadenzaClient(); }), backlog_);
    Start({handler_.get()});
  }
  void TearDown() override {
    daemon_.reset();
    RouteTest::TearDown();
    version::testing::SetBuildSwitch(oldSwitch_);
  }
  void behave(const base::json::Any& b) { std::ofstream(files_.behaviour) << b.dump(); }
  void startDaemon() {
    auto s = standins::cadenzadaemon::Start(kDaemonPipe, files_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    daemon_ = std::move(*s);
  }
  std::vector<base::json::Any> calls() { return standins::plugindaemon::Calls(files_); }

  std::string oldSwitch_;
  size_t backlog_ = kWatchBacklog;
  standins::cadenzadaemon::Files files_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<standins::cadenzadaemon::Server> daemon_;
};

// Every route through curl: the request the daemon got, and its answer re-shaped; the VM is
// refused before the daemon hears of it.
TEST_F(CadenzaRoutesTest, RouteTable) {
  startDaemon();
  const auto engine = added(1)["change"]["newEngine"];
  auto share = [](const base::json::Any& port) {
    return base::json::Any{{"metadata", {{"name", "s"}}},
                           {"spec", {{"engineName", "e1"}, {"port", port}}},
                           {"status", {{"url", "https://s.example"}, {"routeNamespace", "r"}}}};
  };
  behave({{"info", {{"logFilePath", "/l.log"}, {"version", "1.2"}, {"buildDate", "today"}, {"pid", 42},
                    {"namespace", "ns"}, {"local", true}, {"apiVersion", 1}, {"env", "prod"}, {"apiServerStatus", 1}}},
          {"engines", {{"list", {{"items", {engine}}}}}},
          {"create", {{"engine", engine}}},
          {"shares", {{"list", {{"items", {share(8080), share("web")}}}}}},
          {"share", {{"share", share(3000)}}},
          {"orgs", {{"list", {{"items", {{{"metadata", {{"name", "acme"}}}, {"spec", {{"name", "acme"}, {"uuid", "u-1"}}}}}}}}}}});
  const std::string create =
      R"({"name":"e2","spec":{"engineName":"e2","organization":"acme","user":"ann","configSpec":{"hardwareConfig":)"
      R"({"gpus":1,"cpuResource":{"request":"1","limit":"2"},"memoryResource":{"request":"2Gi","limit":"4Gi"},)"
      R"("gpuResource":{"request":"","limit":""}},"norvakConfig":{"x":1}}}})";
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer, call;  // the answer's body, and the daemon method it reached
  } cases[] = {
      {"GET", "/cadenza/daemon/info", "", 200,
       R"({"apiVersion":1,"buildDate":"today","local":true,"logFilePath":"/l.log","namespace":"ns","pid":42,"version":"1.2"})",
       "/Daemon/DaemonInfo"},
      {"GET", "/cadenza/engines", "", 200, "", "/CloudEngines/CloudEngineList"},
      {"POST", "/cadenza/engines", create, 200, "", "/CloudEngines/CloudEngineCreate"},
      {"POST", "/cadenza/engines", "[", 400, "", ""},
      {"POST", "/cadenza/engines", R"({"name":"e3","spec":{"configSpec":{"hardwareConfig":{"gpus":-1}}}})", 500, "", ""},
      {"DELETE", "/cadenza/engines/e1", "", 200, "", "/CloudEngines/CloudEngineDelete"},
      {"POST", "/cadenza/engines/e1/suspend", "", 200, "", "/CloudEngines/CloudEngineSuspend"},
      {"POST", "/cadenza/engines/e1/resume", "", 200, "", "/CloudEngines/CloudEngineResume"},
      {"GET", "/cadenza/engines/e1/shares", "", 200, "", "/CloudEngineShares/CloudEngineShareList"},
      {"POST", "/cadenza/engines/e1/shares", R"({"port":"3000"})", 200, "", "/CloudEngineShares/CloudEngineShareCreate"},
      {"GET", "/cadenza/engines/e1/shares/3000", "", 200, "", "/CloudEngineShares/CloudEngineShareGet"},
      {"DELETE", "/cadenza/engines/e1/shares/3000", "", 200, "", "/CloudEngineShares/CloudEngineShareDelete"},
      {"GET", "/cadenza/orgs", "", 200, R"({"items":[{"metadata":{"creationTimestamp":null,"name":"acme"},"spec":{"name":"acme","uuid":"u-1"}}]})",
       "/Organization/OrganizationList"},
      {"POST", "/cadenza/file-syncs", R"({"syncPath":"/src","engineName":"e1"})", 200, "", "/FileSync/FileSyncCreate"},
      {"DELETE", "/cadenza/file-syncs/src?engineName=e1", "", 200, "", "/FileSync/FileSyncDelete"},
  };
  std::map<std::string, testing::Answer> answers;
  for (const auto& c : cases) {
    const size_t before = calls().size();
    auto a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
    auto seen = calls();
    if (c.call.empty()) {
      EXPECT_EQ(seen.size(), before) << c.method << " " << c.path << ": the daemon was called";
    } else {
      ASSERT_EQ(seen.size(), before + 1) << c.method << " " << c.path;
      EXPECT_EQ(seen.back()["method"], c.call);
    }
    answers[c.method + " " + c.path + " " + c.body] = a;
  }
  auto seen = calls();
  // The engine list keeps only the items; the metadata arrives whole.
  auto list = answers["GET /cadenza/engines "].Json();
  EXPECT_EQ(list["items"][0]["metadata"]["labels"]["team"], "build") << list.dump();
  EXPECT_EQ(list["items"][0]["spec"]["engineName"], "e1");
  EXPECT_EQ(list["items"][0]["status"]["cluster"]["url"], "tcp://engine.example:2376");
  EXPECT_FALSE(list["items"][0]["spec"].contains("suspended")) << "false is left out of the backend's record";
  // The created engine's spec went whole but for the settings record, which has no fields.
  const auto& req = seen[2]["request"];
  EXPECT_EQ(req["name"], "e2");
  EXPECT_EQ(req["spec"]["configSpec"]["hardwareConfig"]["gpus"], 1);
  EXPECT_EQ(req["spec"]["configSpec"]["hardwareConfig"]["memoryResource"]["limit"], "4Gi");
  EXPECT_EQ(req["spec"]["configSpec"]["norvakConfig"], base::json::Any::object());
  EXPECT_EQ(seen[1 + 2]["request"], base::json::Any::parse(R"({"name":"e1"})"));
  // Ports reach the UI as text, a number as its digits.
  auto shares = answers["GET /cadenza/engines/e1/shares "].Json();
  EXPECT_EQ(shares["items"][0]["spec"]["port"], "8080") << shares.dump();
  EXPECT_EQ(shares["items"][1]["spec"]["port"], "web");
  EXPECT_EQ(answers[R"(POST /cadenza/engines/e1/shares {"port":"3000"})"].Json()["spec"]["port"], "3000");
  EXPECT_EQ(seen[7]["request"], base::json::Any::parse(R"({"engineName":"e1","enginePort":"3000"})"));
  EXPECT_EQ(seen.back()["request"], base::json::Any::parse(R"({"syncPath":"src","engineName":"e1"})"));
  EXPECT_EQ(seen[0]["authority"], "Cadenza");
  EXPECT_EQ(seen.back()["connections"], 1) << "every call went over the one connection";
  EXPECT_EQ(seen[0]["userAgent"].get<std::string>().rfind("Norvak-Desktop/", 0), 0u) << seen[0]["userAgent"];

  const size_t before = calls().size();
  CheckAccess({{"GET", "/cadenza/daemon/info", "", 200, 403},
               {"GET", "/cadenza/engines", "", 200, 403},
               {"POST", "/cadenza/engines", create, 200, 403},
               {"DELETE", "/cadenza/engines/e1", "", 200, 403},
               {"POST", "/cadenza/engines/e1/suspend", "", 200, 403},
               {"POST", "/cadenza/engines/e1/resume", "", 200, 403},
               {"GET", "/cadenza/engines/e1/shares", "", 200, 403},
               {"POST", "/cadenza/engines/e1/shares", R"({"port":"1"})", 200, 403},
               {"GET", "/cadenza/engines/e1/shares/1", "", 200, 403},
               {"DELETE", "/cadenza/engines/e1/shares/1", "", 200, 403},
               {"GET", "/cadenza/orgs", "", 200, 403},
               {"POST", "/cadenza/file-syncs", R"({"syncPath":"/s"})", 200, 403},
               {"DELETE", "/cadenza/file-syncs/s", "", 200, 403}});
  EXPECT_EQ(calls().size(), before + 13) << "the VM's requests reach no daemon";
  EXPECT_EQ(StreamStatus("/cadenza/engines/watch", true), 403);
}

TEST_F(CadenzaRoutesTest, ListsWithoutItemsAreEmptyObjects) {
  startDaemon();
  behave({{"engines", {{"list", base::json::Any::object()}}}});
  EXPECT_EQ(Curl("GET", "/cadenza/engines").body, "{}");
  EXPECT_EQ(Curl("GET", "/cadenza/orgs").body, "{}") << "a reply without its list";
  EXPECT_EQ(Curl("GET", "/cadenza/engines/e/shares").body, "{}");
}

// The file-sync listing: the index as a decimal number or 0, the daemon's states as the sync
// engine exports them, null for no engine at all.
TEST_F(CadenzaRoutesTest, FileSyncListing) {
  startDaemon();
  struct Case {
    std::string query;
    base::json::Any asked;
  } cases[] = {
      {"", base::json::Any::object()},
      {"?previousStateIndex=-1", base::json::Any::object()},
      {"?previousStateIndex=+5", base::json::Any::object()},
      {"?previousStateIndex=7x", base::json::Any::object()},
      {"?previousStateIndex=18446744073709551615&engineName=e1",
       {{"engineName", "e1"}, {"previousStateIndex", 18446744073709551615ull}}},
  };
  for (const auto& c : cases) {
    auto a = Curl("GET", "/cadenza/file-syncs" + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body, "null") << c.query;
    EXPECT_EQ(calls().back()["request"], c.asked) << c.query;
  }
  behave({{"fileSyncs", {{"list", {{{"engineName", "e1"}, {"stateIndex", 3}, {"fileSyncs", {base::json::Any::object()}}},
                                  {{"engineName", "e2"}}}}}}});
  auto a = Curl("GET", "/cadenza/file-syncs");
  ASSERT_EQ(a.status, 200) << a.body;
  auto list = a.Json();
  ASSERT_EQ(list.size(), 2u) << a.body;
  EXPECT_EQ(list[0]["engineName"], "e1");
  EXPECT_EQ(list[0]["stateIndex"], 3);
  ASSERT_EQ(list[0]["fileSyncs"].size(), 1u) << a.body;
  EXPECT_TRUE(list[0]["fileSyncs"][0].contains("alpha")) << a.body;
  EXPECT_EQ(list[1], base::json::Any::parse(R"({"engineName":"e2"})"));
}

// Every change of the daemon's watch reaches the caller, in order, however fast they come.
TEST_F(CadenzaRoutesTest, TheWatchDeliversEveryChangeInOrder) {
  startDaemon();
  auto changes = base::json::Any::array();
  for (int n = 0; n < 300; ++n) changes.push_back(added(n, n % 3));
  changes.push_back(added(300, 7));
  behave({{"watch", changes}, {"watchEnd", true}});
  auto stream = Stream("/cadenza/engines/watch");
  for (int n = 0; n <= 300; ++n) {
    auto data = NextData(*stream);
    ASSERT_TRUE(data.is_object()) << "change " << n << " is missing";
    EXPECT_EQ(data["new"]["metadata"]["name"], "e" + std::to_string(n));
    EXPECT_EQ(data["type"], n == 300 ? "ADD" : n % 3 == 1 ? "UPDATE" : n % 3 == 2 ? "DELETE" : "ADD") << n;
    if (n == 0) {
      EXPECT_EQ(data["old"], base::json::Any::parse(R"({"spec":{"configSpec":{"hardwareConfig":{"cpuResource":{"limit":"","request":""},"gpuResource":{"limit":"","request":""},"memoryResource":{"limit":"","request":""}}},"engineName":"","organization":"","user":""},"status":{"cluster":{}}})"));
    }
  }
  EXPECT_EQ(NextData(*stream), nullptr) << "the daemon's end ends the stream";
}

// A caller that falls more than the backlog behind has its stream ended; what it got before is
// a gapless prefix, so that it knows to list again.
TEST_F(CadenzaRoutesTest, ACallerThatFallsTooFarBehindHasItsStreamEnded) {
  backlog_ = 4;
  TearDown();
  SetUp();
  startDaemon();
  auto changes = base::json::Any::array();
  for (int n = 0; n < 4000; ++n) changes.push_back(added(n));
  behave({{"watch", changes}});
  (void)logger::testing::CapturedLog::Get().Take();
  auto stream = Stream("/cadenza/engines/watch");
  // Nothing is read until the route has given up on the caller.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    for (const auto& line : logger::testing::CapturedLog::Get().Take()) {
      if (line.find("fell 4 changes behind") != std::string::npos) ended = true;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "the watch never gave up on its caller";
  int n = 0;
  for (auto data = NextData(*stream); data.is_object(); data = NextData(*stream), ++n) {
    ASSERT_EQ(data["new"]["metadata"]["name"], "e" + std::to_string(n));
  }
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 4000);
}

// While the daemon is down every route is "service is unavailable"; once it is back the same
// client serves again; a watch open when it stops ends.
TEST_F(CadenzaRoutesTest, UnavailableUntilTheDaemonIsBack) {
  for (const char* path : {"/cadenza/engines", "/cadenza/orgs", "/cadenza/daemon/info", "/cadenza/engines/e/shares"}) {
    auto a = Curl("GET", path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.Message(), "service is unavailable") << path;
  }
  EXPECT_EQ(Curl("GET", "/cadenza/engines/watch").status, 500);
  startDaemon();
  EXPECT_EQ(Curl("GET", "/cadenza/engines").status, 200);
  behave({{"watch", {added(1)}}});
  auto stream = Stream("/cadenza/engines/watch");
  EXPECT_EQ(NextData(*stream)["new"]["metadata"]["name"], "e1");
  daemon_.reset();
  EXPECT_EQ(NextData(*stream), nullptr);
  EXPECT_EQ(Curl("GET", "/cadenza/engines").Message(), "service is unavailable");
  startDaemon();
  EXPECT_EQ(Curl("GET", "/cadenza/engines").status, 200);
  // A daemon that went and came back between two calls is dialled again at once.
  daemon_.reset();
  startDaemon();
  EXPECT_EQ(Curl("GET", "/cadenza/engines").status, 200);
  behave({{"error", {{"code", 5}, {"message", "no such engine"}}}});
  auto missing = Curl("DELETE", "/cadenza/engines/x");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Message(), "rpc error: code = NotFound desc = no such engine");
}

}  // namespace
}  // namespace norvak::corehost::handlers::cadenza
