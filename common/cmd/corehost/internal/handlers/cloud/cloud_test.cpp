#include "common/cmd/corehost/internal/handlers/cloud/cloud.h"

#include <fstream>

#include <gtest/gtest.h>

#include "cloud/api/cloud/v1/cloud.pb.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/version/version_testing.h"
#include "standins/clouddaemon/clouddaemon.h"

namespace norvak::corehost::handlers::cloud {
namespace {

constexpr const char* kDaemonPipe = R"(\\.\pipe\cloud-test-daemon.grpc)";

// The fixture starts the routes but no daemon, so each test decides when the daemon appears and
// when it goes away.
class CloudRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    // The base class goes first because the paths below are built from root_.
    RouteTest::SetUp();
    // The user agent's version, without an installation.
    oldSwitch_ = version::testing::SetBuildSwitch("1");
    files_ = {root_ + "/cloud-daemon.json", root_ + "/cloud-daemon-calls.jsonl"};
    handler_ = std::make_shared<Handler>(std::make_shared<ClientGetter>([] { return corehost::cloud::NewCloudClient(); }));
    Start({handler_.get()});
  }
  void TearDown() override {
    // The daemon works with files under root_, so it is stopped before the base class tears down.
    daemon_.reset();
    RouteTest::TearDown();
    version::testing::SetBuildSwitch(oldSwitch_);
  }
  // Each call replaces the whole script, so replies set earlier are gone. The temporary stream
  // closes at the end of the statement, which puts the text on disk before the next request.
  void behave(const std::string& json) { std::ofstream(files_.behaviour) << json; }
  void startDaemon() {
    auto s = standins::clouddaemon::Start(kDaemonPipe, files_);
    // A failed assertion leaves only this helper, not the test that called it, and daemon_ then
    // keeps its former value.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    daemon_ = std::move(*s);
  }
  std::vector<base::json::Any> calls() { return standins::plugindaemon::Calls(files_); }

  std::string oldSwitch_;
  standins::clouddaemon::Files files_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<standins::clouddaemon::Server> daemon_;
};

// Every route through curl: what the daemon said, re-shaped; the VM is refused before the
// daemon hears of it.
TEST_F(CloudRoutesTest, RouteTable) {
  startDaemon();
  // The replies hold more than the routes return: "state", "env", "daemonApiVersion" and
  // "apiServerStatus" are here so that the expected answers prove they are dropped.
  behave(R"({"status": {"status": 1, "sessionId": "s1", "accountName": "acme", "engineStatus": 8, "builderStatus": 2},
             "accounts": {"user": {"id": "u1", "fullName": "Ann", "gravatarUrl": "g", "username": "ann", "state": 2},
                          "orgs": [{"id": "o1", "orgname": "acme", "state": 1}, {"fullName": "B"}]},
             "info": {"logFilePath": "/l.log", "version": "1.2", "buildDate": "today", "pid": 42,
                      "daemonApiVersion": 3, "env": "prod", "apiServerStatus": 1}})");
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/cloud/daemon/info", "", 200, R"({"buildDate":"today","logFilePath":"/l.log","pid":42,"version":"1.2"})"},
      {"POST", "/cloud/connect", R"({"accountName":"acme"})", 200, ""},
      {"POST", "/cloud/connect", "{}", 200, ""},
      {"POST", "/cloud/connect", "[", 400, ""},
      {"POST", "/cloud/disconnect", "", 200, ""},
      {"GET", "/cloud/accounts", "", 200,
       R"({"orgs":[{"id":"o1","orgname":"acme"},{"fullName":"B"}],"user":{"fullName":"Ann","gravatarUrl":"g","id":"u1","username":"ann"}})"},
      {"GET", "/cloud/status", "", 200,
       R"({"accountName":"acme","builderStatus":"BSDisconnected","engineStatus":"ESUnknown","sessionId":"s1","status":"CSEnabled"})"},
  };
  // The order of the cases matters, since the checks on the recorded calls below go by position.
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    // For a refused request only the status is compared, so the empty answer in the 400 case is
    // not an expectation.
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
  }
  auto seen = calls();
  // Seven cases leave six calls because the body "[" is refused before the daemon is reached.
  // Position 0 is the information call, 1 and 2 are the two connects, 3 is the disconnect, 4 the
  // accounts and 5 the status.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1]["method"], "/cloud.cloud.v1.Cloud/CloudConnect");
  EXPECT_EQ(seen[1]["request"], base::json::Any::parse(R"({"accountName":"acme"})"));
  EXPECT_EQ(seen[2]["request"], base::json::Any::object()) << "{} connects with an empty account name";
  EXPECT_EQ(seen[0]["authority"], "NorvakCloud");
  // A match at position 0 means the user agent begins with this text; the version after it is left
  // open.
  EXPECT_EQ(seen[0]["userAgent"].get<std::string>().rfind("Norvak-Desktop/", 0), 0u) << seen[0]["userAgent"];
  EXPECT_NE(seen[0]["userAgent"].get<std::string>().find(" (windows; amd64)"), std::string::npos);

  // In each row the first status is the host's and the second the VM's. Five host requests get
  // through, which raises the six recorded calls to eleven.
  CheckAccess({{"GET", "/cloud/daemon/info", "", 200, 403},
               {"POST", "/cloud/connect", "{}", 200, 403},
               {"POST", "/cloud/disconnect", "", 200, 403},
               {"GET", "/cloud/accounts", "", 200, 403},
               {"GET", "/cloud/status", "", 200, 403}});
  EXPECT_EQ(calls().size(), 11u) << "the VM's requests reach no daemon";
}

TEST_F(CloudRoutesTest, AnAccountsReplyWithoutAUserStillWritesOne) {
  startDaemon();
  // The reply has neither user nor organisations, yet the two are written differently: "user"
  // appears as an empty object and "orgs" is left out.
  behave(R"({"accounts": {}})");
  EXPECT_EQ(Curl("GET", "/cloud/accounts").body, R"({"user":{}})");
}

// A daemon that is down is "service is unavailable" on every route; once it is back the same
// client serves again. Other failures pass with the daemon's own text.
TEST_F(CloudRoutesTest, UnavailableUntilTheDaemonIsBack) {
  // No daemon has been started yet, so these requests fail at the call and not while a client is
  // being made.
  for (const char* path : {"/cloud/status", "/cloud/accounts", "/cloud/daemon/info"}) {
    auto a = Curl("GET", path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.Message(), "service is unavailable") << path;
  }
  EXPECT_EQ(Curl("POST", "/cloud/disconnect").Message(), "service is unavailable");
  startDaemon();
  EXPECT_EQ(Curl("GET", "/cloud/status").status, 200);
  // Handler and getter stay the same through stop and restart, so the later 200 shows that a lost
  // connection does not need a new Handler.
  daemon_.reset();
  EXPECT_EQ(Curl("GET", "/cloud/status").Message(), "service is unavailable");
  startDaemon();
  EXPECT_EQ(Curl("GET", "/cloud/status").status, 200);
  behave(R"({"error": {"code": 7, "message": "not signed in"}})");
  auto denied = Curl("GET", "/cloud/status");
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(denied.Message(), "rpc error: code = PermissionDenied desc = not signed in");
  // Code 4 is gRPC's deadline exceeded. It is reported like a daemon that is down, and the text
  // "slow" is lost, whereas code 7 above kept its own message.
  behave(R"({"error": {"code": 4, "message": "slow"}})");
  EXPECT_EQ(Curl("GET", "/cloud/status").Message(), "service is unavailable");
}

// A client that could not be made is made once; every request after gets that error.
TEST_F(CloudRoutesTest, AFailedClientCreationAnswersEveryRoute) {
  int made = 0;
  Handler broken(std::make_shared<ClientGetter>([&]() -> base::Result<std::shared_ptr<corehost::cloud::CloudClient>> {
    ++made;
    return base::Error::New("no version");
  }));
  // Two rounds of two calls ask for the client four times, yet the counter must end at 1: the
  // getter keeps the failure and does not try again.
  for (int i = 0; i < 2; ++i) {
    auto status = broken.CloudStatus(base::Context::Background());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), "no version");
    EXPECT_EQ(broken.CloudConnect(base::Context::Background(), "a").Message(), "no version");
  }
  EXPECT_EQ(made, 1);
}

TEST(ConvertStatus, StatusNames) {
  const auto* cs = ::cloud::cloud::v1::CloudStatus_descriptor();
  const auto* es = ::cloud::engine::v1::EngineStatus_descriptor();
  const auto* bs = ::cloud::builder::v1::BuilderStatus_descriptor();
  // The same number reads differently under each descriptor, as 1 does for cs and es, and -1
  // covers the fallback for a number without a name.
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    int number;
    const char* prefix;
    const char* want;
  } cases[] = {{cs, 0, "CS", "CSUnknown"},   {cs, 1, "CS", "CSEnabled"},       {cs, 2, "CS", "CSDisabled"},
               {es, 1, "ES", "ESReady"},     {es, 5, "ES", "ESTerminating"},   {es, 6, "ES", "ESDisconnected"},
               {es, 7, "ES", "ESError"},     {es, 8, "ES", "ESUnknown"},       {bs, 2, "BS", "BSDisconnected"},
               {bs, -1, "BS", "BSUnknown"}};
  for (const auto& c : cases) EXPECT_EQ(convertStatus(c.e, c.number, c.prefix), c.want) << c.number;
}

}  // namespace
}  // namespace norvak::corehost::handlers::cloud
