#include "buildplugin/driver/cloud/auth.h"

#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/config/config.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::cloud {
namespace {

namespace httptest = httpclient::httptest;
const base::Context bg = base::Context::Background();
std::string msg(const base::Error& e) { return e ? e.Message() : ""; }

TEST(TokenSource, CachedForAMinuteFailuresToo) {
  base::Time now = base::FromUnixNano(1'767'225'600'000'000'000);
  std::mutex mu;
  int fetches = 0;
  std::vector<base::Result<std::string>> answers = {base::Error::New("got 401 Unauthorized"), std::string("tok2")};
  tokenSource ts(
      [&](const base::Context&) -> base::Result<std::string> {
        std::lock_guard held(mu);
        return answers[static_cast<size_t>(fetches++)];
      },
      [&] { return now; });
  EXPECT_EQ(msg(ts(bg).error()), "got 401 Unauthorized");
  now += std::chrono::seconds(59);
  EXPECT_EQ(msg(ts(bg).error()), "got 401 Unauthorized");
  now += std::chrono::seconds(1);  // exactly 60 s: still fresh
  EXPECT_EQ(msg(ts(bg).error()), "got 401 Unauthorized");
  EXPECT_EQ(fetches, 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(*ts(bg), "tok2");
  EXPECT_EQ(*ts(bg), "tok2");
  EXPECT_EQ(fetches, 2);
}

TEST(TokenSource, AHungFetchHoldsNoCallerBeyondItsContext) {
  std::atomic<int> fetches = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  tokenSource ts([&](const base::Context& ctx) -> base::Result<std::string> {
    ++fetches;
    std::unique_lock held(mu);
    cv.wait_for(held, std::chrono::seconds(10), [&] { return release; });
    if (ctx.Err()) return ctx.Cause();
    return std::string("tok");
  });
  // A caller that gives up gets its own context's cause, and leaves the fetch going.
  auto [short1, cancel1] = base::WithTimeout(bg, std::chrono::milliseconds(50));
  EXPECT_TRUE(base::Is(ts(short1).error(), base::ErrDeadlineExceeded));
  cancel1();
  {
    std::lock_guard held(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(*ts(bg), "tok");
  EXPECT_EQ(fetches.load(), 1);

  // A fetch that outlives its own deadline ends with it, and that failure is kept.
  tokenSource hung(
      [&](const base::Context& ctx) -> base::Result<std::string> {
        ctx.Wait();
        return ctx.Cause();
      },
      base::Now, std::chrono::milliseconds(100));
  EXPECT_TRUE(base::Is(hung(bg).error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(hung(bg).error(), base::ErrDeadlineExceeded));
}

// A command-line configuration folder holding credentials for one entry.
class CredsFolder {
 public:
  CredsFolder(const std::string& entry, const std::string& user, const std::string& password,
              const std::string& identityToken) {
    env_.Unset("NORVAK_CONFIG");
    cli::config::SetDir(dir_.path());
    std::ofstream(dir_.Join("config.json"))
        << R"({"auths":{")" << entry << R"(":{"auth":")" << base::Base64Encode(user + ":" + password)
        << R"(","identitytoken":")" << identityToken << R"("}}})";
  }

 private:
  platform::testing::ScopedEnv env_;
  platform::testing::TempDir dir_;
};

// Answers each request with the next reply; the last one repeats.
std::unique_ptr<httptest::Server> serve(std::vector<httptest::Reply> replies) {
  auto n = std::make_shared<std::atomic<size_t>>(0);
  auto s = httptest::Server::Start([replies, n](const httptest::RecordedRequest&) {
    const size_t i = (*n)++;
    return replies[std::min(i, replies.size() - 1)];
  });
  return std::move(*s);
}

httptest::Reply token(const std::string& t) { return {.Status = 200, .Body = R"({"access_token":")" + t + R"(","x":1})"}; }

TEST(Login, RequestAndAnswers) {
  CredsFolder creds("cloud.example", "alice", "pw", "idtok");
  {
    auto srv = serve({token("builder-token")});
    auto t = login(bg, "cloud.example", srv->URL(), "acme/b1");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, "builder-token");
    const auto req = srv->Requests().at(0);
    EXPECT_EQ(req.Method, "GET");
    EXPECT_EQ(req.Target, "/token?service=cloud.norvak.io&scope=builder:acme/b1:build");
    // The identity token goes where the password would.
    EXPECT_EQ(req.Header.Get("Authorization"), "Basic " + base::Base64Encode("alice:idtok"));
  }
  {
    const std::string long_body(1000, 'e');
    auto srv = serve({{.Status = 401, .Headers = {{"x-trace-id", "t-1"}}, .Body = long_body}});
    EXPECT_EQ(msg(login(bg, "cloud.example", srv->URL(), "acme/b1").error()),
              "got 401 Unauthorized. Trace ID: t-1. Response body: " + std::string(255, 'e'));
    EXPECT_EQ(srv->Requests().size(), 1u);  // a refusal is not tried again
  }
  {
    // Three failures, then the token: waits of 100, 200 and 400 ms, or what Retry-After says.
    auto srv = serve({{.Status = 503}, {.Status = 502}, {.Status = 429, .Headers = {{"Retry-After", "0"}}},
                      token("late")});
    const base::Time start = base::Now();
    auto t = login(bg, "cloud.example", srv->URL(), "acme/b1");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, "late");
    EXPECT_EQ(srv->Requests().size(), 4u);
    EXPECT_GE(base::Now() - start, std::chrono::milliseconds(300));
  }
  {
    auto srv = serve({{.Status = 503, .Headers = {{"Retry-After", "0"}}}});
    auto t = login(bg, "cloud.example", srv->URL(), "acme/b1");
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().Message().find("giving up after 6 attempt(s)"), std::string::npos) << t.error().Message();
    EXPECT_EQ(srv->Requests().size(), 6u);
  }
}

TEST(Login, AccountTokenBody) {
  CredsFolder creds("hub.example", "a\"b\\c", "p\"w", "");
  auto srv = serve({token("account-token")});
  auto t = fetchHubToken(bg, "hub.example", srv->URL());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, "account-token");
  const auto req = srv->Requests().at(0);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/v2/auth/token");
  EXPECT_EQ(req.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Body, R"({"identifier": "a\"b\\c", "secret": "p\"w"})");

  auto refused = serve({{.Status = 403, .Headers = {{"x-trace-id", "t-2"}}, .Body = "no"}});
  EXPECT_EQ(msg(fetchHubToken(bg, "hub.example", refused->URL()).error()),
            "failed to get token, got: 403 Forbidden. Trace ID: t-2. Response body: no");
}

}  // namespace
}  // namespace norvak::buildplugin::driver::cloud
