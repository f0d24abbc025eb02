#include "common/cmd/corehost/internal/handlers/registry/registry.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::registry {
namespace {

// Records each call; LoginFromURL fails with the text a test sets.
class fakeAuth : public auth::Authenticator {
 public:
  explicit fakeAuth(testing::Recorder& r) : r(r) {}
  base::Error AutoLogin(const base::Context&) override { return call("AutoLogin"); }
  base::Error CheckCredstore(const base::Context&) override { return call("CheckCredstore"); }
  base::Result<std::string> GetAccessToken(const base::Context&) override {
    r.Add("GetAccessToken");
    return std::string("tok");
  }
  base::Result<std::pair<std::string, std::string>> GetCredentials(const std::string&) override {
    return base::Error::New("none");
  }
  auth::Session GetLoginSession(const base::Context&) override { return {"https://login/1"}; }
  base::Result<std::string> GetRegistryAuth(const base::Context&, const std::string&) override { return std::string(); }
  auth::Session GetSignupSession(const base::Context&) override { return {"https://signup/1"}; }
  base::Error InitSSECache(const base::Context&) override { return call("InitSSECache"); }
  bool IsLoggedIn() override { return true; }
  base::Error LogOut(const base::Context&) override { return call("LogOut"); }
  base::Error LoginFromURL(const base::Context&, const std::string& url) override {
    r.Add("LoginFromURL " + url);
    return failure.empty() ? base::Error() : base::Error::New(failure);
  }
  auth::NorvakHubInfo MakeInfo() override { return {}; }
  void OnSignInStatusChange(std::function<void(bool)>) override {}
  base::Error OpenBrowserForLogIn(const base::Context&,
                                  const std::optional<auth::authentication::SignInParameters>& p) override {
    r.Add("OpenBrowserForLogIn connection=" + (p ? p->Connection : "") + " hint=" + (p ? p->LoginHint : ""));
    return {};
  }
  base::Error OpenBrowserForSignup(const base::Context&) override { return call("OpenBrowserForSignup"); }
  base::Error PushNotification(const base::Context&, const base::json::Any& record) override {
    r.Add("PushNotification " + record.dump());
    return {};
  }
  base::Error StreamState(ipc::Session& s) override { return s.JsonResponse(std::string("stream")); }

  std::string failure;

 private:
  base::Error call(const std::string& name) {
    r.Add(name);
    return {};
  }
  testing::Recorder& r;
};

class SignInRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    auth_ = std::make_shared<fakeAuth>(calls_);
    handler_ = std::make_unique<Handler>(auth_, [this](const std::string& text) { reports_.Add(text); });
    Start({handler_.get()});
  }
  testing::Recorder calls_, reports_;
  std::shared_ptr<fakeAuth> auth_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(SignInRoutes, TheTokenTheStateAndCompletingASignInAreForHostCallersOnly) {
  CheckAccess({
      {"GET", "/registry/token", "", 200, 403},
      {"POST", "/registry/complete-login", R"({"url":"norvak-desktop://cb?code=c&state=s"})", 200, 403},
      {"GET", "/registry/info", "", 200, 403},
      {"POST", "/registry/state/reset", "", 200, 403},
      {"GET", "/registry/is-logged-in", "", 200, 200},
      {"GET", "/registry/login-session", "", 200, 200},
      {"POST", "/registry/logout", "", 200, 200},
      {"POST", "/registry/open-signup", "", 200, 200},
      {"POST", "/registry/state", R"({"message":"hi","type":"info"})", 200, 200},
  });
  // The refused VM caller reached nothing: each call above ran once, from the host.
  auto calls = calls_.Taken();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "LoginFromURL norvak-desktop://cb?code=c&state=s"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetAccessToken"), 1);
  EXPECT_EQ(Curl("GET", "/registry/token").body, R"("tok")");
  EXPECT_EQ(Curl("GET", "/registry/is-logged-in", "", true).body, "true");
}

TEST_F(SignInRoutes, OpenLoginPassesTheConnectionAndABadBodyCallsNothing) {
  (void)calls_.Taken();
  EXPECT_EQ(Curl("POST", "/registry/open-login", R"({"connection":"github"})").status, 200);
  EXPECT_EQ(calls_.Taken(), (std::vector<std::string>{"CheckCredstore", "OpenBrowserForLogIn connection=github hint="}));
  EXPECT_EQ(Curl("POST", "/registry/complete-login", "not json").status, 400);
  EXPECT_TRUE(calls_.Taken().empty());
}

TEST_F(SignInRoutes, FailuresAreAnsweredAndReportedRedacted) {
  struct Case {
    std::string failure, answered, reported;  // reported empty: no report
  } cases[] = {
      {"You must be a member of the acme organization. (token:abc123)",
       "logging in from URL: You must be a member of the acme organization. (token:<TOKEN>)",
       "/registry/complete-login: logging in from URL: You must be a member of the <ORG> organization. (token:<TOKEN>)"},
      {"invalid csrfToken (token:abc)", "logging in from URL: invalid csrfToken (token:<TOKEN>)", ""},
  };
  for (const auto& c : cases) {
    auth_->failure = c.failure;
    auto a = Curl("POST", "/registry/complete-login", R"({"url":"x"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.Message(), c.answered);
    auto reports = reports_.Taken();
    EXPECT_EQ(reports, c.reported.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reported});
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::registry
