// The app routes: their answers, who may call them, and the backend client over them.
#include "common/cmd/corehost/internal/handlers/app/app.h"

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/handlers/app/app_routes_fixture_test.h"

namespace norvak::corehost::handlers::app {
namespace {

using JSON = base::json::Any;
using testing::AppRoutes;

TEST_F(AppRoutes, RoutesAnswerWithTheirStatusAndShape) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string contains;  // a piece of the answer body
  } cases[] = {
      {"GET", "/app/settings/flat", "", 200, R"("cpus":)"},
      {"GET", "/app/settings/grouped", "", 200, R"("vm":{)"},
      {"GET", "/app/settings", "", 200, R"("desktop":{)"},
      {"POST", "/app/settings", R"({"cpus":3})", 200, R"("vm":{)"},
      {"POST", "/app/settings", R"([1,2])", 400, R"("message":)"},
      {"POST", "/app/settings", R"("cpus")", 400, R"("message":)"},
      {"POST", "/app/settings", R"({"cpus":)", 400, R"("message":)"},
      {"POST", "/app/fatal", R"({"not":"a string"})", 400, R"("message":)"},
      {"POST", "/app/quit", "", 200, ""},
      {"POST", "/app/uninstall", "", 200, ""},
      {"POST", "/app/reset", "", 200, ""},
      {"DELETE", "/app/settings", "", 405, ""},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.method << " " << c.path << ": " << a.body;
    if (c.status == 200 && !c.contains.empty()) {
      EXPECT_TRUE(JSON::accept(a.body)) << a.body;
    }
  }
  // Only the one well-formed change reached the manager; the bad ones changed nothing.
  ASSERT_EQ(manager->requests.size(), 1u);
  EXPECT_EQ(manager->requests[0].at("cpus"), 3);
  EXPECT_EQ(cancelled.size(), 1u);  // the quit
  EXPECT_EQ(manager->resets.load(), 1);
  EXPECT_EQ(manager->uninstalledFolder, manager->current().DataFolder);
}

TEST_F(AppRoutes, HostOnlyRoutesRefuseCallersOutsideTheHost) {
  struct Case {
    std::string method, path, body;
    bool hostOnly;
  } cases[] = {
      {"POST", "/app/quit", "", true},
      {"POST", "/app/fatal", R"("boom")", true},
      {"POST", "/app/uninstall", "", true},
      {"POST", "/app/reset", "", true},
      {"GET", "/app/settings/flat", "", false},
      {"GET", "/app/settings/grouped", "", false},
      {"POST", "/app/settings", R"({"cpus":2})", true},
      {"GET", "/app/settings/events?x=1", "", true},
      {"GET", "/app/settings", "", false},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.path, c.body, /*fromVM=*/true);
    if (c.hostOnly) {
      EXPECT_EQ(a.status, 403) << c.path;
      EXPECT_EQ(JSON::parse(a.body).at("message"), "route not allowed from VM: " + c.method + " " + c.path);
    } else {
      EXPECT_EQ(a.status, 200) << c.path;
      EXPECT_EQ(a.body, Curl(c.method, c.path, c.body).body) << c.path;
    }
  }
  EXPECT_TRUE(manager->requests.empty());
  EXPECT_TRUE(cancelled.empty());
  EXPECT_EQ(manager->resets.load(), 0);
}

TEST_F(AppRoutes, TheBackendClientReadsAndChangesSettings) {
  auto client = Client();
  auto ctx = base::Context::Background();
  auto flat = client->GetFlatSettings(ctx);
  ASSERT_TRUE(flat.ok()) << flat.error().Message();
  auto grouped = client->GetGroupedSettings(ctx);
  ASSERT_TRUE(grouped.ok()) << grouped.error().Message();
  EXPECT_EQ(base::json::Marshal(*grouped).value(),
            base::json::Marshal(handler->GetGroupedSettings(ctx)).value());

  auto changed = client->UpdateSettings(ctx, JSON::parse(R"({"cpus":2})"));
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_TRUE(changed->Desktop.AutoStart);
  ASSERT_EQ(manager->requests.size(), 1u);
  EXPECT_EQ(manager->requests[0].at("cpus"), 2);
  std::string raw = Curl("POST", "/app/settings", R"({"cpus":2})").body;
  EXPECT_EQ(raw.find("restartVM"), std::string::npos) << raw;
}

TEST_F(AppRoutes, TheFlatFormHoldsEveryKeyWithBareValues) {
  FlatSettings flat = handler->GetFlatSettings(base::Context::Background()).value();
  JSON record = JSON::parse(base::json::Marshal(manager->current()).value());
  for (const auto& [key, value] : record.items()) EXPECT_TRUE(flat.count(key)) << key;
  EXPECT_EQ(flat.size(), record.size());
  EXPECT_EQ(flat.count("-"), 0u);
  EXPECT_EQ(flat.at("autoStart"), true);  // locked: the value only
  EXPECT_TRUE(flat.at("filesharingDirectories").is_array());
}

TEST_F(AppRoutes, ProxyPasswordsNeverLeaveInAnswers) {
  const std::string masked = "http://alice:" + std::string(kMaskedPassword) + "@proxy.example:3128";
  for (std::string path : {"/app/settings/flat", "/app/settings/grouped", "/app/settings"}) {
    Answer a = Curl("GET", path, "");
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos) << path;
    EXPECT_NE(a.body.find(masked), std::string::npos) << path;
  }
  // Sending back what an answer showed keeps the stored password.
  Answer a = Curl("POST", "/app/settings", R"({"overrideProxyHttp":")" + masked + R"(","cpus":2})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(manager->current().OverrideProxyHTTP.Value, "http://alice:s3cret@proxy.example:3128");
  for (const auto& [level, line] : ipc::testing::CapturedLog::Get().Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::app
