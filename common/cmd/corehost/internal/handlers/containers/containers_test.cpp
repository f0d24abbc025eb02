#include "common/cmd/corehost/internal/handlers/containers/containers.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::corehost::handlers::containers {
namespace {

using JSON = base::json::Any;
using engineclient::enginetest::Engine;

// One real engine for the whole suite: starting it is the slow part.
class ContainerBulkActions : public testing::RouteTest {
 protected:
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    auto e = Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = std::move(*e);
    ASSERT_TRUE(engine->ImportBusybox("localhost/bulk:latest").ok());
  }
  static void TearDownTestSuite() { engine.reset(); }

  void SetUp() override {
    if (!engine) GTEST_SKIP() << "the engine service is not installed";
    RouteTest::SetUp();
    Start({&handler}, "container-bulk");
  }

  // A container made by the engine's own command line; running when asked.
  std::string container(bool running, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {running ? "run" : "create"};
    if (running) args.push_back("-d");
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"localhost/bulk:latest", "/bin/sleep", "600"});
    auto id = engine->Run(args);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return std::string(base::TrimSpace(id.value_or("")));
  }
  std::string status(const std::string& id) {
    auto out = engine->Run({"inspect", "--format", "{{.State.Status}}", id});
    return out.ok() ? std::string(base::TrimSpace(*out)) : "gone";
  }
  testing::Answer bulk(const std::string& action, const std::vector<std::string>& ids) {
    return Curl("POST", "/containers/bulk/" + action, JSON(ids).dump());
  }

  static inline std::unique_ptr<Engine> engine;
  Handler handler{[] {
    return engineclient::client::NewClientWithOpts(
        {engineclient::client::WithHost(engine->Host()), engineclient::client::WithAPIVersionNegotiation()});
  }};
};

TEST_F(ContainerBulkActions, EachActionReachesTheRealEngine) {
  std::vector<std::string> ids = {container(false), container(false), container(false)};
  struct Case {
    std::string action, after;
  } cases[] = {
      {"start", "running"}, {"pause", "paused"},   {"unpause", "running"},
      {"restart", "running"}, {"stop", "exited"}, {"remove", "gone"},
  };
  for (const auto& c : cases) {
    auto a = bulk(c.action, ids);
    EXPECT_EQ(a.status, 200) << c.action << ": " << a.body;
    EXPECT_EQ(a.body, "[]") << c.action;
    for (const auto& id : ids) EXPECT_EQ(status(id), c.after) << c.action << " " << id;
  }
}

TEST_F(ContainerBulkActions, AMissingContainerFailsAloneWithItsIdAsSent) {
  std::string running = container(true);
  auto a = bulk("stop", {"no-such-container", running});
  ASSERT_EQ(a.status, 200) << a.body;
  auto results = a.Json();
  ASSERT_EQ(results.size(), 1u) << a.body;
  EXPECT_EQ(results[0].at("id"), "no-such-container");
  EXPECT_NE(results[0].at("message").get<std::string>().find("no-such-container"), std::string::npos);
  EXPECT_FALSE(results[0].contains("code"));
  EXPECT_EQ(status(running), "exited");
  // The backend client sees the same.
  auto client = Client();
  auto via = client->ContainersBulkAction(base::Context::Background(), "remove", {running, "no-such-container"});
  ASSERT_TRUE(via.ok()) << via.error().Message();
  ASSERT_EQ(via->size(), 1u);
  EXPECT_EQ(via->at(0).Id, "no-such-container");
  EXPECT_EQ(status(running), "gone");
}

TEST_F(ContainerBulkActions, RemoveForcesARunningContainerAndItsAnonymousVolumes) {
  std::string id = container(true, {"-v", "/data"});
  auto volume = engine->Run({"inspect", "--format", "{{range .Mounts}}{{.Name}}{{end}}", id});
  ASSERT_TRUE(volume.ok());
  std::string name(base::TrimSpace(*volume));
  ASSERT_FALSE(name.empty());
  auto a = bulk("remove", {id});
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(status(id), "gone");
  auto volumes = engine->Run({"volume", "ls", "--format", "{{.Name}}"});
  ASSERT_TRUE(volumes.ok());
  EXPECT_EQ(volumes->find(name), std::string::npos) << *volumes;
}

TEST_F(ContainerBulkActions, BadRequestsTouchNothing) {
  std::string id = container(false);
  struct Case {
    std::string target, body;
    int host, vm;
    std::string message;
  } cases[] = {
      {"/containers/bulk/start", "[]", 200, 403, ""},
      {"/containers/bulk/kill", JSON(std::vector<std::string>{id}).dump(), 400, 403, R"(invalid action "kill")"},
      {"/containers/bulk/Start", "[]", 400, 403, R"(invalid action "Start")"},
      {"/containers/bulk/start", R"({"ids":[]})", 400, 403, ""},
      {"/containers/bulk/start", "[1,2]", 400, 403, ""},
      {"/containers/bulk/start", "[", 400, 403, ""},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.host) << c.target << " " << c.body << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
    auto vm = Curl("POST", c.target, c.body, true);
    EXPECT_EQ(vm.status, c.vm);
  }
  EXPECT_EQ(Curl("POST", "/containers/bulk/start", "[]").body, "[]");
  EXPECT_EQ(status(id), "created");
  ASSERT_TRUE(engine->Run({"rm", "-f", id}).ok());
}

TEST_F(ContainerBulkActions, WithoutAnEngineClientTheRouteAnswers500) {
  Handler broken([]() -> base::Result<engineclient::client::ClientPtr> { return base::Error::New("no engine pipe"); });
  Start({&broken}, "container-bulk-broken");
  auto a = Curl("POST", "/containers/bulk/start", R"(["x"])");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "no engine pipe");
}

}  // namespace
}  // namespace norvak::corehost::handlers::containers
