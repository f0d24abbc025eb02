#include "common/cmd/corehost/internal/handlers/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::dashboard {
namespace {

using JSON = base::json::Any;

class recordingTracker : public telemetrylink::NoTelemetry {
 public:
  void TrackEvent(const std::string& name, const JSON& fields) override { events.Add(name + " " + fields.dump()); }
  std::vector<std::string> taken() { return events.Taken(); }
  testing::Recorder events;
};

class DashboardRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Start({&handler}, "dashboard-routes");
  }
  std::vector<std::string> taken() { return opened.Taken(); }

  testing::Recorder opened;
  base::Error openErr;
  std::shared_ptr<recordingTracker> tracker = std::make_shared<recordingTracker>();
  Handler handler{tracker, [this](const std::string& page, const std::vector<std::string>& args) {
                    std::string line = page;
                    for (const auto& a : args) line += " " + a;
                    opened.Add(line);
                    return openErr;
                  }};
};

TEST_F(DashboardRoutes, EachRouteOpensItsDestinationForHostCallersOnly) {
  struct Case {
    std::string target, body, opened;
  } cases[] = {
      {"/dashboard/dev-envs", R"({"url":"norvak-desktop://dashboard/dev-envs?repo=a%2Fb"})", "dashboard/dev-envs?repo=a%2Fb"},
      {"/dashboard/norvak-project/open/p1?editRunCommandId=r2&createRunCommand=true", "",
       "norvak-project --action=open --project-id=p1 --edit-run-command-id=r2 --create-run-command=true"},
      {"/dashboard/norvak-project/open/p1?createRunCommand=True", "", "norvak-project --action=open --project-id=p1"},
      {"/dashboard/norvak-project/clone?repo=https%3A%2F%2Fgit.example%2Fx", "",
       "norvak-project --action=clone --repo=https://git.example/x"},
      {"/dashboard/extension-tab?extensionId=owner%2Fext", R"({"url":"x://e?a=1#sec"})",
       "dashboard/extensions/owner_ext?a=1#sec"},
      {"/dashboard/extension-tab?extensionId=e", R"({"url":"x://e"})", "dashboard/extensions/e?"},
      {"/dashboard/marketplace", R"({"url":"x://m?extensionId=owner%2Fext&b=2"})",
       "dashboard/marketplace?extensionId=owner%2Fext&b=2"},
      {"/dashboard/open", "", "dashboard --reason=electron-handlers"},
      {"/dashboard/build/history", "", "build-history"},
      {"/dashboard/build/b1/n1/r1", "", "build-details --builder-id=b1 --node-id=n1 --ref-id=r1"},
      {"/dashboard/build-cloud/acc/bld", "", "build-history --account-name=acc --cloud-builder-name=bld"},
      {"/dashboard/apps/web", "", "compose-app --id=web"},
      {"/dashboard/norvak-compose/web/logs", "", "compose-configuration --id=web --page=logs"},
      {"/dashboard/norvak-compose/web", "", "compose-configuration --id=web"},
      {"/dashboard/norvak-hub?entityName=n&entityType=image&digest=1.0&tag=sha256%3Aabc", "",
       "norvak-hub --entity-name=n --entity-type=image --tag=1.0 --digest=sha256:abc"},
      {"/dashboard/norvak-hub?entityName=n&entityType=image", "", "norvak-hub --entity-name=n --entity-type=image"},
      {"/dashboard/dev-cloud?createEngine=T", "", "dev-cloud --create-engine=true"},
      {"/dashboard/dev-cloud?createEngine=0", "", "dev-cloud --create-engine=false"},
  };
  for (const auto& c : cases) {
    auto vm = Curl("POST", c.target, c.body, true);
    EXPECT_EQ(vm.status, 403) << c.target;
    EXPECT_TRUE(taken().empty());
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.target << ": " << a.body;
    EXPECT_EQ(taken(), std::vector<std::string>{c.opened}) << c.target;
  }
  auto events = tracker->taken();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0],
            R"(DesktopExtension {"action":"OpenExtensionTabURL","image":"owner/ext","name":"owner_ext"})");
  EXPECT_EQ(events[3], R"(NorvakHub {"action":"OpenNorvakHubURL","context":"Image","digest":"sha256:abc","name":"n","run":"","tag":"1.0","type":"image","version":"norvak-hub-v2"})");
}

TEST_F(DashboardRoutes, BadInputStartsNothing) {
  struct Case {
    std::string target, body;
    int status;
    size_t events;
  } cases[] = {
      {"/dashboard/dev-cloud", "", 500, 0},
      {"/dashboard/dev-cloud?createEngine=yes", "", 500, 0},
      {"/dashboard/dev-envs", R"({"url":1})", 400, 0},
      {"/dashboard/marketplace", "[", 400, 0},
      {"/dashboard/marketplace", R"({"url":"x://m/%zz?extensionId=a"})", 500, 0},
      // The tab's event is recorded before its url is read.
      {"/dashboard/extension-tab?extensionId=a", R"({"url":"x://e#%zz"})", 500, 1},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << ": " << a.body;
    EXPECT_FALSE(a.Message().empty());
    EXPECT_TRUE(taken().empty()) << c.target;
    EXPECT_EQ(tracker->taken().size(), c.events) << c.target;
  }
  openErr = base::Error::New("the desktop UI program is not installed");
  auto a = Curl("POST", "/dashboard/open");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "the desktop UI program is not installed");
}

TEST_F(DashboardRoutes, TheBackendClientReachesEveryRoute) {
  auto client = Client();
  auto ctx = base::Context::Background();
  EXPECT_FALSE(client->OpenDevEnvironments(ctx, {"x://d?q=1"}));
  EXPECT_FALSE(client->OpenExtensionTab(ctx, "o/e", {"x://e?a=1"}));
  EXPECT_FALSE(client->OpenExtensionsMarketplace(ctx, {"x://m"}));
  EXPECT_FALSE(client->OpenDashboard(ctx));
  EXPECT_FALSE(client->OpenBuildHistory(ctx));
  EXPECT_FALSE(client->OpenBuild(ctx, "b", "n", "r"));
  EXPECT_FALSE(client->OpenBuildCloud(ctx, "a", "b"));
  EXPECT_FALSE(client->OpenProject(ctx, "p"));
  EXPECT_FALSE(client->OpenComposeConfiguration(ctx, "p"));
  EXPECT_FALSE(client->OpenComposeConfigurationPage(ctx, "p", "g"));
  EXPECT_FALSE(client->OpenNorvakProject(ctx, "id", "", true));
  EXPECT_FALSE(client->CloneNorvakProject(ctx, "r"));
  EXPECT_FALSE(client->OpenDevCloud(ctx, true));
  EXPECT_FALSE(client->OpenNorvakHub(ctx, "n", "image", "", "", false));
  EXPECT_EQ(taken(), (std::vector<std::string>{
                         "dashboard/dev-envs?q=1", "dashboard/extensions/o_e?a=1", "dashboard/marketplace?",
                         "dashboard --reason=electron-handlers", "build-history",
                         "build-details --builder-id=b --node-id=n --ref-id=r",
                         "build-history --account-name=a --cloud-builder-name=b", "compose-app --id=p",
                         "compose-configuration --id=p", "compose-configuration --id=p --page=g",
                         "norvak-project --action=open --project-id=id --create-run-command=true",
                         "norvak-project --action=clone --repo=r", "dev-cloud --create-engine=true",
                         "norvak-hub --entity-name=n --entity-type=image"}));
}

}  // namespace
}  // namespace norvak::corehost::handlers::dashboard
