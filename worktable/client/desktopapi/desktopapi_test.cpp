#include "worktable/client/desktopapi/desktopapi.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::worktable::client::desktopapi {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// corehost's backend pipe, played by a test server in a pipe folder of the test's own.
class BackendPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("NORVAK_PIPE_DIR", dir_.path()); }

  void serve(const std::string& pipeName, Reply reply) {
    server_.reset();
    auto s = httpclient::httptest::Server::Start([reply](const RecordedRequest&) { return reply; },
                                                 {.unix_path = dir_.Join(pipeName)});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

TEST_F(BackendPipeTest, TrackSendsTheEventAsTheBackendReadsIt) {
  struct {
    std::optional<std::map<std::string, base::json::Any>> body;
    std::string wantBody;
  } cases[] = {
      {std::nullopt, "{\"event\":\"eventDevEnvironments\"}\n"},
      {std::map<std::string, base::json::Any>{}, "{\"body\":{},\"event\":\"eventDevEnvironments\"}\n"},
      {std::map<std::string, base::json::Any>{{"language", "Go"}, {"count", 2}, {"html", "<a>"}},
       "{\"body\":{\"count\":2,\"html\":\"\\u003ca\\u003e\",\"language\":\"Go\"},\"event\":\"eventDevEnvironments\"}\n"},
  };
  for (const auto& c : cases) {
    serve("norvakBackendApiServer", {.Status = 204});
    // An empty path is the backend's own pipe.
    auto client = NewNorvakDesktopNorvakBackendClient("");
    EXPECT_FALSE(client->Track(base::Context::Background(), "eventDevEnvironments", c.body));
    auto got = server_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Method, "POST");
    EXPECT_EQ(got[0].Target, "/analytics/track");
    EXPECT_EQ(got[0].Header.Get("Host"), "localhost");
    EXPECT_EQ(got[0].Header.Get("Accept"), "text/plain");
    EXPECT_EQ(got[0].Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(got[0].Header.Get("User-Agent"), "Norvak Desktop API");
    EXPECT_FALSE(got[0].Header.Has("Accept-Encoding"));
    EXPECT_EQ(got[0].Body, c.wantBody);
  }
}

TEST_F(BackendPipeTest, AnswersOutside2xxAreErrorsWithTheirBodies) {
  struct {
    Reply reply;
    std::string want;
    std::optional<std::string> model;
  } cases[] = {
      {{.Status = 200}, "", std::nullopt},
      {{.Status = 400, .Headers = {{"Content-Type", "application/json"}}, .Body = R"({"message":"no"})"},
       "400 Bad Request", R"({"message":"no"})"},
      {{.Status = 400}, "400 Bad Request", ""},
      {{.Status = 500, .Body = "boom"}, "500 Internal Server Error", std::nullopt},
  };
  for (const auto& c : cases) {
    serve("backend", c.reply);
    auto client = NewNorvakDesktopNorvakBackendClient("\\\\.\\pipe\\backend");
    base::Error err = client->Track(base::Context::Background(), "e", std::nullopt);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (!err) continue;
    const auto* api = base::As<norvakbackend::GenericOpenAPIError>(err);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Body(), c.reply.Body);
    EXPECT_EQ(api->Model(), c.model);
  }
}

TEST_F(BackendPipeTest, StateAndSettingsDecodeByContentType) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  serve("b", {.Headers = json,
              .Body = R"({"norvak":"running","isPaused":true,"mode":"m","pauseError":"","pauseText":"t","state":"ready"})"});
  auto client = NewNorvakDesktopNorvakBackendClient("\\\\.\\pipe\\b");
  auto state = client->GetState(base::Context::Background());
  ASSERT_TRUE(state.ok()) << state.error().Message();
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->Norvak.value, "running");
  EXPECT_TRUE((*state)->IsPaused);
  EXPECT_EQ((*state)->State.value, "ready");
  EXPECT_EQ(server_->Requests()[0].Header.Get("Accept"), "application/json");
  EXPECT_FALSE(server_->Requests()[0].Header.Has("Content-Type"));

  serve("b", {.Status = 200});
  state = client->GetState(base::Context::Background());
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->has_value());

  serve("b", {.Headers = json, .Body = R"({"norvak":"paused"})"});
  state = client->GetState(base::Context::Background());
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(base::HasSuffix(state.error().Message(), "paused is not a valid Status")) << state.error().Message();

  serve("b", {.Headers = {{"Content-Type", "application/vnd.norvak+json"}}, .Body = R"({"a":{"b":1}})"});
  auto settings = client->GetSettings(base::Context::Background());
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  EXPECT_EQ(settings->at("a")["b"], 1);
  serve("b", {.Headers = {{"Content-Type", "text/plain"}}, .Body = "a=1"});
  settings = client->GetSettings(base::Context::Background());
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().Message(), "undefined response type");
}

TEST_F(BackendPipeTest, AMissingPipeIsTheDialsError) {
  auto client = NewNorvakDesktopNorvakBackendClient("\\\\.\\pipe\\nobody");
  base::Error err = client->Track(base::Context::Background(), "e", std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Contains(err.Message(), "nobody")) << err.Message();
}

}  // namespace
}  // namespace norvak::worktable::client::desktopapi
