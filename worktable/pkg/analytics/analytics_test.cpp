#include "worktable/pkg/analytics/analytics.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::worktable::analytics {
namespace {

base::timefield::Time at(int seconds) {
  return base::timefield::Time{base::Time{} + std::chrono::seconds(1700000000 + seconds)};
}

TEST(EventTest, MergingKeepsWhatIsSetAndTheEarliestStart) {
  DevEnvsEvent base = NewEvent();
  base.StartTime = at(0);
  base.StatusCode = 201;
  base.HasHostDir = true;
  base.Route = "/:id/start";
  DevEnvsEvent newer;
  newer.Action = "request";
  newer.StartTime = at(10);
  newer.Method = "POST";
  DevEnvsEvent m = base.Merge(newer);
  EXPECT_EQ(m.Action, "request");
  EXPECT_EQ(m.StatusCode, 201);  // 0 changes nothing
  EXPECT_TRUE(m.HasHostDir);
  EXPECT_EQ(m.Route, "/:id/start");
  EXPECT_EQ(m.Method, "POST");
  EXPECT_EQ(m.StartTime, at(0));  // never later
  EXPECT_EQ(m.DevenvsVersion, "v0.2.7");
}

TEST(EventTest, DigestsAndProperties) {
  EXPECT_EQ(Hash(""), "");
  EXPECT_EQ(Hash("abc"), "kAFQmDzST7DWlj99KOF/cg==");  // MD5 900150983cd24fb0d6963f7d28e17f72
  EXPECT_EQ(Hash("x").size(), 24u);
  EXPECT_TRUE(base::HasSuffix(Hash("x"), "=="));
  EXPECT_EQ(ErrorMessageHash(base::Error{}), "");
  EXPECT_EQ(ErrorMessageHash(base::Error::New("boom")), Hash("boom"));

  DevEnvsEvent e = NewEvent();
  devenvs::DevEnv env;
  env.ID.value = " ABC ";
  env.Repository = "https://user:token@git.example/o/r";
  env.Source = "git";
  e.SetDevEnv(env);
  auto props = e.ToProperties();
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(props->at("env_id"), "abc");
  EXPECT_EQ(props->at("repository_hash"), Hash(env.Repository));
  EXPECT_EQ(props->at("user_agent"), "");  // written even when empty
  EXPECT_EQ(props->count("has_host_dir"), 0u);
  EXPECT_EQ(props->count("subdir_hash"), 0u);
  EXPECT_EQ(props->count("start_time"), 1u);
  // No identifying text leaves in the clear.
  EXPECT_FALSE(base::Contains(*base::json::Marshal(e), "token"));
}

TEST(EventTest, AJobGetsACopyOfTheRequestsEvent) {
  auto request = WithEvent(base::Context::Background(), NewEvent());
  (*CurrentEvent(request))->Route = "/";
  auto job = Propagate(request, base::Context::Background());
  (*CurrentEvent(job))->BaseImage = "img";
  EXPECT_EQ((*CurrentEvent(job))->Route, "/");
  EXPECT_EQ((*CurrentEvent(request))->BaseImage, "");
  EXPECT_FALSE(CurrentEvent(base::Context::Background()).ok());
  // WithEvent over a held event merges into a new record.
  DevEnvsEvent more;
  more.Editor = "vscode";
  auto merged = WithEvent(request, more);
  EXPECT_EQ((*CurrentEvent(merged))->Route, "/");
  EXPECT_EQ((*CurrentEvent(merged))->Editor, "vscode");
  EXPECT_EQ((*CurrentEvent(request))->Editor, "");
}

// The tracking client over the backend pipe, played by a test server in a pipe folder.
TEST(TrackTest, TheFinalEventReachesTheBackendsUsageRoute) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.path());
  auto server = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest&) { return httpclient::httptest::Reply{.Status = 204}; },
      {.unix_path = dir.Join("norvakBackendApiServer")});
  ASSERT_TRUE(server.ok());
  auto tracking = NewTrackingClient(client::desktopapi::NewNorvakDesktopNorvakBackendClient(""));
  auto ctx = WithClient(WithEvent(base::Context::Background(), NewEvent()), tracking);
  (*CurrentEvent(ctx))->Route = "/:id/start";
  DevEnvsEvent final;
  final.Action = "request";
  final.StatusCode = 202;
  Track(ctx, final);
  auto got = (*server)->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Target, "/analytics/track");
  base::json::Any body = base::json::Any::parse(got[0].Body);
  EXPECT_EQ(body["event"], "eventDevEnvironments");
  EXPECT_EQ(body["body"]["action"], "request");
  EXPECT_EQ(body["body"]["route"], "/:id/start");
  EXPECT_EQ(body["body"]["status_code"], 202);
  EXPECT_TRUE(body["body"].contains("duration_secs"));
  // Without a client nothing is sent; a backend that is gone fails nothing.
  Track(WithEvent(base::Context::Background(), NewEvent()), final);
  (*server)->Close();
  Track(ctx, final);
  EXPECT_EQ((*server)->Requests().size(), 1u);
}

}  // namespace
}  // namespace norvak::worktable::analytics
