#include "common/cmd/corehost/internal/auth/authentication/authentication.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "standins/cloud/cloud.h"

namespace norvak::corehost::auth::authentication {
namespace {

// Token parts are base64url without padding, so the encoder's trailing '=' signs are cut off. For
// example, the 10 bytes of {"iat":12} encode to 16 characters, of which the last two are padding
// and 14 remain.
std::string payload(const std::string& json) {
  std::string s = base::Base64URLEncode(json);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The client against the cloud stand-in, its browser a recorder that a test may let sign in.
class IdentityProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests may use cloud_ and
    // client_ without checking them.
    auto s = standins::cloud::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cloud_ = std::move(*s);
    auto pool = std::make_shared<httpclient::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(cloud_->CACertPEM()));
    transport_ = std::make_shared<httpclient::Transport>();
    transport_->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
    transport_->TLSClientConfig->RootCAs = pool;
    // The values follow the field order of Auth0Config. The desktop and command-line client IDs
    // differ (all 'a', all 'b') so that a test can tell from a request which of the two was named.
    config_ = {cloud_->Host(), cloud_->Host(), std::string(32, 'a'), std::string(32, 'b'),
               cloud_->URL() + "/auth/desktop/redirect", cloud_->URL()};
    client_ = std::make_unique<Client>(cloud_->URL(), config_, NewHTTPPoster(transport_), [this](const std::string& url) {
      opened_.push_back(url);
      return base::Error();
    });
  }

  // What the browser does on the login page: the identity provider and the hub's redirect
  // page answer with redirects, the last to the product's URL scheme.
  std::string SignInInBrowser(const std::string& loginURL) {
    std::string url = loginURL;
    for (int hop = 0; hop < 2; ++hop) {
      auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", url);
      EXPECT_TRUE(req.ok());
      httpclient::Client c;
      c.Transport = transport_;
      // ErrUseLastResponse hands back the 302 itself instead of following it. The last Location
      // has the product's own URL scheme, which an HTTP client could not fetch.
      c.CheckRedirect = [](httpclient::Request&, const std::vector<httpclient::RequestPtr>&) {
        return httpclient::ErrUseLastResponse;
      };
      auto resp = c.Do(*req);
      EXPECT_TRUE(resp.ok()) << resp.error().Message();
      // The ASSERT macros need a function that returns void, so a failed request is recorded with
      // EXPECT and ends here with an empty link.
      if (!resp.ok()) return "";
      EXPECT_EQ((*resp)->StatusCode, 302);
      url = (*resp)->Header.Get("Location");
      (*resp)->Body->Close().IgnoreError();
    }
    EXPECT_TRUE(url.starts_with(standins::cloud::Server::kCallbackBase)) << url;
    return url;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before client_, and members are destroyed in reverse order, so the client is gone
  // before the server it talks to.
  std::unique_ptr<standins::cloud::Server> cloud_;
  std::shared_ptr<httpclient::Transport> transport_;
  Auth0Config config_;
  std::unique_ptr<Client> client_;
  std::vector<std::string> opened_;
};

// Follows one sign-in through its whole life. The steps build on each other: the refresh uses up
// the token from the exchange, and the revocation needs the token from the refresh.
TEST_F(IdentityProvider, ABrowserSignInIsExchangedRefreshedAndRevoked) {
  // An error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(client_->StartBrowserLoginSession(false, SignInParameters{"rowan@example.com", "github"}));
  ASSERT_EQ(opened_.size(), 1u);
  auto login = base::ParseURL(opened_[0]);
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->Path, "/authorize");
  auto q = login->Query();
  EXPECT_EQ(q["scope"], std::vector<std::string>{"openid profile offline_access"});
  EXPECT_EQ(q["code_challenge_method"], std::vector<std::string>{"S256"});
  EXPECT_EQ(q["connection"], std::vector<std::string>{"github"});
  EXPECT_EQ(q["login_hint"], std::vector<std::string>{"rowan@example.com"});
  EXPECT_EQ(q["state"][0].size(), 43u);
  // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 bits
  // a character round up to 43.
  EXPECT_EQ(q["code_challenge"][0].size(), 43u);

  // Taken before the exchange as a lower bound: with a lifetime of 3600 s, the expiry cannot lie
  // before this moment plus one hour.
  const auto before = base::Now();
  auto user = client_->FetchUserFromAuth0(ctx_, SignInInBrowser(opened_[0]));
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ(*user, (User{"rowan", "rowan@example.com", "0f3c2a5e-6a2b-4b1d-9f7e-1c2d3e4f5a6b"}));
  auto t = client_->Tokens();
  EXPECT_TRUE(client_->IsLoggedIn());
  EXPECT_FALSE(t.Refresh.empty());
  ASSERT_FALSE(t.AccessExpiry.IsZero());
  EXPECT_GE(*t.AccessExpiry.t, before + std::chrono::seconds(3600));
  EXPECT_GE(*t.FamilyCreation.t, before);

  auto hub = client_->FetchHubToken(ctx_);
  ASSERT_TRUE(hub.ok()) << hub.error().Message();
  EXPECT_TRUE(hub->starts_with("hub-token-"));
  // The log keeps earlier requests too, so the last entry is the one just made. It must carry the
  // user's hub ID and the access token as the bearer.
  auto sent = cloud_->RequestsTo("/v2/access-tokens/desktop-generate").back();
  EXPECT_EQ(sent.Header.Get("X-Norvak-Desktop-ID"), user->HubID);
  EXPECT_EQ(sent.Header.Get("Authorization"), "Bearer " + t.Access);

  auto refreshed = client_->RefreshAuth0Tokens(ctx_, t);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_NE(refreshed->Refresh, t.Refresh);
  EXPECT_EQ(refreshed->FamilyCreation, t.FamilyCreation);  // the family keeps its start
  // The old refresh token was used up; the client holds the new one.
  EXPECT_EQ(client_->Tokens().Refresh, refreshed->Refresh);
  EXPECT_FALSE(client_->RefreshAuth0Tokens(ctx_, t).ok());

  // The revocation takes no token argument and works on those the client holds, so it has to come
  // before LogOut, which forgets them.
  ASSERT_FALSE(client_->RevokeTokens(ctx_));
  EXPECT_EQ(cloud_->LiveRefreshTokens(), 0u);
  client_->LogOut(ctx_, false);
  EXPECT_FALSE(client_->IsLoggedIn());
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1], cloud_->URL() + "/logout?client_id=" + config_.ClientID);
  client_->LogOut(ctx_, false);  // signed out: nothing opens
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(IdentityProvider, TheSignUpPageCarriesTheLoginQueryAndBareParametersNameNoConnection) {
  ASSERT_FALSE(client_->StartBrowserLoginSession(true, std::nullopt));
  auto signup = base::ParseURL(opened_.at(0));
  ASSERT_TRUE(signup.ok());
  EXPECT_EQ(signup->Path, "/signup");
  // The login query travels as one encoded value inside the sign-up query, so it has to be parsed
  // a second time.
  auto inner = base::ParseQuery(signup->Query()["auth_parameters"].at(0));
  ASSERT_TRUE(inner.ok());
  // Without sign-in parameters the two keys must be missing altogether, not present with an empty
  // value.
  EXPECT_EQ(inner->count("connection"), 0u);
  EXPECT_EQ(inner->count("login_hint"), 0u);
  EXPECT_EQ(inner->at("response_type"), std::vector<std::string>{"code"});
}

TEST_F(IdentityProvider, CallbackLinksAreCheckedBeforeAnyExchange) {
  // A real pending session gives the first two cases a valid state, so they can fail only for the
  // error description and the doubled code.
  auto s = client_->OpenNewSession(std::nullopt);
  ASSERT_TRUE(s.ok());
  const std::string base = std::string(standins::cloud::Server::kCallbackBase) + "?";
  // The cases fix which check wins: an error description is reported even beside a state and a
  // code, a key given twice counts as not found, and an unknown state is named in the message.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"error_description=Access%20denied&state=" + s->csrfToken + "&code=x", "Access denied"},
      {"state=" + s->csrfToken + "&code=a&code=b", R"(key "code" not found in url)"},
      {"code=a", R"(key "state" not found in url)"},
      {"state=nope&code=a", "no session found for CSRF token nope"},
      {"state=%zz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = client_->FetchUserFromAuth0(ctx_, base + c.query);
    ASSERT_FALSE(u.ok()) << c.query;
    EXPECT_EQ(u.error().Message(), c.want) << c.query;
  }
  EXPECT_TRUE(cloud_->RequestsTo("/oauth/token").empty());
  EXPECT_FALSE(client_->IsLoggedIn());
}

TEST_F(IdentityProvider, PendingSessionsAreConsumedCappedAndExpire) {
  // Two attempts, then the first one's callback: the second stays usable.
  auto first = client_->OpenNewSession(std::nullopt);
  auto second = client_->OpenNewSession(std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  // The older attempt is completed while a newer one is pending, which shows that the session is
  // found by its state and not by being the latest.
  const std::string firstCallback = SignInInBrowser(first->LoginURL);
  ASSERT_TRUE(client_->FetchUserFromAuth0(ctx_, firstCallback).ok());
  EXPECT_FALSE(client_->FetchUserFromAuth0(ctx_, firstCallback).ok());  // consumed
  client_->LogOut(ctx_, true);  // drops every pending session

  // The oldest of more than kMaxPendingSessions attempts gives way.
  auto oldest = client_->OpenNewSession(std::nullopt);
  ASSERT_TRUE(oldest.ok());
  const std::string oldestCallback = SignInInBrowser(oldest->LoginURL);
  // These 16 sessions and the oldest make 17, one more than kMaxPendingSessions.
  for (size_t i = 0; i < kMaxPendingSessions; ++i) ASSERT_TRUE(client_->OpenNewSession(std::nullopt).ok());
  auto dropped = client_->FetchUserFromAuth0(ctx_, oldestCallback);
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().Message().starts_with("no session found for CSRF token")) << dropped.error().Message();

  // An attempt left open past its lifetime cannot complete a sign-in.
  auto late = client_->OpenNewSession(std::nullopt);
  ASSERT_TRUE(late.ok());
  const std::string lateCallback = SignInInBrowser(late->LoginURL);
  const auto opened = base::Now();
  // The session was created no later than the recorded time, so by this clock it is at least 30
  // minutes and 1 second old.
  client_->now = [opened] { return opened + kSessionLifetime + std::chrono::seconds(1); };
  EXPECT_FALSE(client_->FetchUserFromAuth0(ctx_, lateCallback).ok());
}

TEST(TokenPayloads, TheUserComesFromTheHubClaim) {
  const std::string claim = HubClaimKey();
  // Only the payload varies; the other two parts are single letters. The padded payload fails at
  // byte 14 because its first '=' stands after 14 valid characters. The last case shows that claim
  // names match whatever their case.
  struct Case {
    std::string token, want;  // want empty: the user rowan
  } cases[] = {
      {"a.b", "invalid token"},
      {"a.b.c.d", "invalid token"},
      {"h." + base::Base64URLEncode(R"({"iat":12})") + ".s", "illegal base64 data at input byte 14"},
      {"h." + payload(R"({"iat":1,"exp":2})") + ".s", "Missing Hub claim"},
      {"h." + payload(R"({")" + claim + R"(":{"username":"rowan","uuid":"u"}})") + ".s",
       "ID hub token does not contain email"},
      {"h." + payload(R"({")" + claim + R"(":{"email":"e","uuid":"u"}})") + ".s", "ID hub token does not contain username"},
      {"h." + payload(R"({")" + claim + R"(":{"username":"rowan","email":"e"}})") + ".s", "ID hub token does not contain uuid"},
      {"h." + payload(R"({"IAT":5,")" + claim + R"(":{"USERNAME":"rowan","Email":"e","uuid":"u"}})") + ".s", ""},
  };
  for (const auto& c : cases) {
    auto u = extractUserFromToken(c.token);
    if (c.want.empty()) {
      ASSERT_TRUE(u.ok()) << u.error().Message();
      EXPECT_EQ(u->Username, "rowan");
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.token;
    EXPECT_EQ(u.error().Message(), c.want) << c.token;
  }
}

TEST_F(IdentityProvider, TokenRequestsAreTriedFourTimesUnlessTheProviderRefuses) {
  // Each call opens a new session, because a callback consumes its session and could not be used
  // for the next case.
  auto signIn = [&]() -> base::Result<User> {
    auto s = client_->OpenNewSession(std::nullopt);
    if (!s.ok()) return s.error();
    return client_->FetchUserFromAuth0(ctx_, SignInInBrowser(s->LoginURL));
  };
  struct Case {
    int status, count;
    bool ok;
    // Three 503 answers leave the fourth attempt to succeed, four use up all attempts, and a
    // single 400 ends the exchange after one request.
    size_t requests;
  } cases[] = {{503, 3, true, 4}, {503, 4, false, 4}, {400, 1, false, 1}};
  for (const auto& c : cases) {
    // Clears the sign-in and the pending sessions of the case before, without opening the logout
    // page.
    client_->LogOut(ctx_, true);
    const size_t before = cloud_->RequestsTo("/oauth/token").size();
    cloud_->FailNext("/oauth/token", c.status, c.count);
    auto u = signIn();
    EXPECT_EQ(u.ok(), c.ok) << c.status << " x" << c.count;
    EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size() - before, c.requests) << c.status << " x" << c.count;
    if (!c.ok) {
      // The status has to survive the retries and any wrapping, since callers decide by it whether
      // a failure is final.
      auto* h = base::As<httpstatus::HTTPError>(u.error());
      ASSERT_NE(h, nullptr) << u.error().Message();
      EXPECT_EQ(h->Code, c.status);
    }
  }
}

TEST_F(IdentityProvider, ARefreshTokenOfTheCommandLineIsRefreshedWithItsClient) {
  auto s = client_->OpenNewSession(std::nullopt);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(client_->FetchUserFromAuth0(ctx_, SignInInBrowser(s->LoginURL)).ok());
  // The refusal is used up by the first refresh request, so a second one with the other client ID
  // can succeed.
  cloud_->FailNext("/oauth/token", 403, 1,
                   R"({"error":"invalid_grant","error_description":"The client associated with this refresh token is not this one"})");
  auto refreshed = client_->RefreshAuth0Tokens(ctx_, client_->Tokens());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  auto sent = cloud_->RequestsTo("/oauth/token");
  ASSERT_GE(sent.size(), 2u);
  // Counted from the end because the sign-in's own exchange comes first in the log: the last two
  // requests are the refused refresh and its repetition.
  EXPECT_EQ(base::json::Any::parse(sent[sent.size() - 2].Body)["client_id"], config_.ClientID);
  EXPECT_EQ(base::json::Any::parse(sent.back().Body)["client_id"], config_.CLIClientID);
}

TEST_F(IdentityProvider, TheRefreshDelayKeepsItsMargin) {
  auto d = client_->RefreshDelay(std::chrono::seconds(60));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->count(), 0);  // no expiry known: refresh at once
  // Tokens now live 30 s, less than the 60 s margin asked for below, so the answer is an error and
  // not a negative delay.
  cloud_->SetExpiresIn(30);
  auto s = client_->OpenNewSession(std::nullopt);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(client_->FetchUserFromAuth0(ctx_, SignInInBrowser(s->LoginURL)).ok());
  auto late = client_->RefreshDelay(std::chrono::seconds(60));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(),
            "expiry " + client_->Tokens().AccessExpiry.String() + " is in less than 1m0s");
}

TEST_F(IdentityProvider, TheLegacySignInTellsWhetherToTryAgain) {
  auto [retry, err] = client_->RequestLegacyAccessToken(ctx_, "rowan", "wrong");
  EXPECT_FALSE(retry);
  EXPECT_EQ(err.Message(), R"(response from Hub: {"detail":"Incorrect authentication credentials"})");
  std::tie(retry, err) = client_->RequestLegacyAccessToken(ctx_, "rowan", "hunter2");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(client_->User().Username, "rowan");
  // The legacy login yields an access token alone. Without a refresh token and an expiry there is
  // nothing to renew or to revoke.
  EXPECT_TRUE(client_->Tokens().Refresh.empty());
  EXPECT_TRUE(client_->Tokens().AccessExpiry.IsZero());
  EXPECT_FALSE(client_->RevokeTokens(ctx_));  // nothing to revoke: no request
  EXPECT_TRUE(cloud_->RequestsTo("/oauth/revoke").empty());

  // A hub that cannot be reached is worth another try.
  Client unreachable("https://127.0.0.1:1", config_, NewHTTPPoster(transport_), nullptr);
  // Nothing is expected to listen on port 1, so the attempt fails before any HTTP status exists.
  // That makes it retryable, unlike the hub's refusal of a wrong password above.
  std::tie(retry, err) = unreachable.RequestLegacyAccessToken(ctx_, "rowan", "hunter2");
  EXPECT_TRUE(retry);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace norvak::corehost::auth::authentication
