#include "common/cmd/corehost/internal/auth/signin.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

#include "base/strings.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"
#include "standins/cloud/cloud.h"

namespace norvak::corehost::auth {
namespace {

class recordingListener : public Listener {
 public:
  void LoginUpdated(const std::string& token) override {
    std::lock_guard l(m);
    tokens.push_back(token);
  }
  std::string last() {
    std::lock_guard l(m);
    return tokens.empty() ? "<none>" : tokens.back();
  }
  size_t count() {
    std::lock_guard l(m);
    return tokens.size();
  }
  std::mutex m;
  std::vector<std::string> tokens;
};

// The plain file store, whose Add fails for keys with a given suffix.
class flakyStore : public credentialdesktop::Helper {
 public:
  explicit flakyStore(std::string path) : s(credentialdesktop::NewPlaintext(std::move(path))) {}
  base::Error Add(const credentialdesktop::Credentials& c) override {
    if (!failSuffix.empty() && c.ServerURL.ends_with(failSuffix)) return base::Error::New("store is full");
    return s->Add(c);
  }
  base::Error Delete(const std::string& u) override { return s->Delete(u); }
  base::Result<credentialdesktop::Credentials> Get(const std::string& u) override { return s->Get(u); }
  base::Result<std::map<std::string, std::string>> List() override {
    if (failList) return base::Error::New("store is locked");
    return s->List();
  }
  std::string failSuffix;
  bool failList = false;
  std::shared_ptr<credentialdesktop::Helper> s;
};

// Features whose overrides cannot be saved.
class refusingFeatures : public Featurer {
 public:
  std::map<std::string, bool> List(const base::Context&) override { return {{"hooks", true}}; }
  base::Error SetDevOverrides(const base::Context&, const std::map<std::string, bool>&) override {
    return base::Error::New("overrides refused");
  }
  void UpdateOnlineFeatures(const base::Context&, bool, const std::vector<std::string>&) override {}
};

class SignInService : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Init(paths::ModeHost);
    auto s = standins::cloud::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cloud_ = std::move(*s);
    auto pool = std::make_shared<httpclient::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(cloud_->CACertPEM()));
    transport_ = std::make_shared<httpclient::Transport>();
    transport_->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
    transport_->TLSClientConfig->RootCAs = pool;
    store_ = std::make_shared<flakyStore>(folders_.root() + "/plaintext-passwords.json");
  }

  std::shared_ptr<Authenticator> newService() {
    authentication::Auth0Config config{cloud_->Host(), cloud_->Host(), std::string(32, 'a'), std::string(32, 'b'),
                                       cloud_->URL() + "/auth/desktop/redirect", cloud_->URL()};
    client_ = std::make_shared<authentication::Client>(cloud_->URL(), config, authentication::NewHTTPPoster(transport_),
                                                       [this](const std::string& url) {
                                                         opened_ = url;
                                                         return base::Error();
                                                       });
    Options o;
    o.listener = listener_;
    o.client = client_;
    o.store = store_;
    o.registryFile = folders_.root() + "/registry.json";
    o.familyTimeFile = folders_.root() + "/auth-token-family-creation-time.txt";
    o.hubURL = cloud_->URL();
    o.registryURL = "https://index.norvak.io/v1/";
    o.transport = transport_;
    o.heartbeat = &heartbeat_;
    o.features = features_;
    return NewAuthenticator(ctx_, std::move(o));
  }

  // The browser's part: the login page's redirects, ending at the callback link.
  std::string callback() {
    std::string url = opened_;
    for (int hop = 0; hop < 2; ++hop) {
      auto req = httpclient::NewRequestWithContext(ctx_, "GET", url);
      httpclient::Client c;
      c.Transport = transport_;
      c.CheckRedirect = [](httpclient::Request&, const std::vector<httpclient::RequestPtr>&) {
        return httpclient::ErrUseLastResponse;
      };
      auto resp = c.Do(*req);
      if (!resp.ok()) return "";
      url = (*resp)->Header.Get("Location");
      (*resp)->Body->Close().IgnoreError();
    }
    return url;
  }

  base::Error signIn(Authenticator& a) {
    if (auto err = a.OpenBrowserForLogIn(ctx_, std::nullopt)) return err;
    return a.LoginFromURL(ctx_, callback());
  }

  std::map<std::string, std::string> stored() {
    auto l = store_->List();
    return l.ok() ? *l : std::map<std::string, std::string>{};
  }

  platform::testing::ScopedFolders folders_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<standins::cloud::Server> cloud_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::shared_ptr<flakyStore> store_;
  std::shared_ptr<authentication::Client> client_;
  std::shared_ptr<recordingListener> listener_ = std::make_shared<recordingListener>();
  std::string opened_;
  std::shared_ptr<Featurer> features_;
  analytics::heartbeat::heartbeat heartbeat_;
};

// The restoration at start is traced in the steps the trace viewer expects, and a failure is
// recorded on the step that met it.
TEST_F(SignInService, TheRestorationAtStartIsTracedStepByStep) {
  telemetry::testing::LoopbackTelemetry t;
  auto a = newService();
  ASSERT_FALSE(signIn(*a));
  a.reset();
  auto restored = newService();
  EXPECT_FALSE(restored->AutoLogin(ctx_));
  store_->failList = true;
  EXPECT_EQ(restored->AutoLogin(ctx_).Message(), "store is locked");
  store_->failList = false;
  ASSERT_FALSE(store_->Delete("https://index.norvak.io/v1/refresh-token"));
  restored->AutoLogin(ctx_).IgnoreError();  // without a refresh token: the older stored login
  t.Flush();
  auto login = t.receiver().WaitSpanNamed("auto_login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->attributes["nd.sample"], "true");
  std::vector<telemetry::otlptest::ReceivedSpan> steps;
  for (const auto& span : t.receiver().Spans()) {
    if (span.name == "restore_auth0_login_from_credential_store") steps.push_back(span);
  }
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[0].events.empty());
  ASSERT_EQ(steps[1].events.size(), 1u);
  EXPECT_EQ(steps[1].events[0].second["exception.message"], "login failure: store is locked");
  for (const auto& step : steps) EXPECT_FALSE(step.parent_span_id.empty());
  EXPECT_TRUE(t.receiver().WaitSpanNamed("restore_pat_or_pwd_login_from_credential_store"));
}

// The heartbeat's sign-in share: the hub identity only while signed in, every stored registry
// address redacted as the log redacts it.
TEST_F(SignInService, TheHeartbeatCarriesTheSignInAndTheStoredRegistries) {
  auto a = newService();
  auto collect = [&] {
    auto hb = heartbeat_.Event(ctx_);
    EXPECT_TRUE(hb.has_value());
    return hb.value_or(analytics::data::DailyHeartbeat{});
  };
  auto out = collect();
  EXPECT_FALSE(out.LoggedIntoHub);
  EXPECT_EQ(out.HubID, "");
  ASSERT_FALSE(signIn(*a));
  ASSERT_FALSE(store_->Add({"https://alice:s3cret@registry.example/", "u", "p"}));
  out = collect();
  EXPECT_TRUE(out.LoggedIntoHub);
  EXPECT_EQ(out.HubID, "0f3c2a5e-6a2b-4b1d-9f7e-1c2d3e4f5a6b");
  EXPECT_EQ(out.HubIDWithoutDashes, "0f3c2a5e6a2b4b1d9f7e1c2d3e4f5a6b");
  EXPECT_EQ(out.Email, "rowan@example.com");
  EXPECT_EQ(out.Organizations, std::vector<std::string>{"acme"});
  std::vector<std::string> want;
  for (const auto& [url, user] : stored()) want.push_back(obfuscate::ObfuscateString(url));
  EXPECT_EQ(out.RegistryAddresses, want);
  for (const auto& address : out.RegistryAddresses) EXPECT_EQ(address.find("s3cret"), std::string::npos) << address;
  ASSERT_FALSE(a->LogOut(ctx_));
  out = collect();
  EXPECT_FALSE(out.LoggedIntoHub);
  EXPECT_EQ(out.Email, "");
  a.reset();
  EXPECT_TRUE(collect().RegistryAddresses.empty()) << "a service that is gone adds nothing";
}

// Features that cannot be saved at the first sign-in reject it, and the rejection is recorded on
// the caller's span.
TEST_F(SignInService, ARejectedSignInIsRecordedOnTheSpan) {
  telemetry::testing::LoopbackTelemetry t;
  features_ = std::make_shared<refusingFeatures>();
  auto a = newService();
  // Sampled as the product's own sign-in spans are.
  auto [ctx, span] = telemetry::StartSpan(ctx_, "sign_in_attempt", {.attributes = {{"nd.sample", true}}});
  ASSERT_FALSE(a->OpenBrowserForLogIn(ctx, std::nullopt));
  base::Error err = a->LoginFromURL(ctx, callback());
  span.End();
  EXPECT_EQ(err.Message(), "fetching features while finishing login: overrides refused");
  t.Flush();
  auto recorded = t.receiver().WaitSpanNamed("sign_in_attempt");
  ASSERT_TRUE(recorded);
  std::vector<std::string> messages;
  for (const auto& [name, attributes] : recorded->events) messages.push_back(name + " " + attributes.at("exception.message"));
  // The sign-in's own failure follows the rejection.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "exception login rejected: fetching features while finishing login: overrides refused",
                          "exception login failure: fetching features while finishing login: overrides refused"}));
  EXPECT_EQ(listener_->last(), "") << "signed out again";
}

TEST_F(SignInService, CredentialsThatCannotBeStoredUndoTheSignIn) {
  auto a = newService();
  store_->failSuffix = "/refresh-token";
  base::Error err = signIn(*a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "adding refresh token to store: store is full");
  // Signed out everywhere, with nothing left in the store and nothing refreshing.
  EXPECT_FALSE(a->IsLoggedIn());
  EXPECT_EQ(listener_->last(), "");
  EXPECT_TRUE(stored().empty()) << base::Join([&] {
    std::vector<std::string> k;
    for (auto& [u, _] : stored()) k.push_back(u);
    return k;
  }(), " ");
  EXPECT_EQ(cloud_->LiveRefreshTokens(), 0u);  // the tokens were revoked too
}

TEST_F(SignInService, RegistryCredentialsAreFoundByRegistryName) {
  auto a = newService();
  ASSERT_FALSE(signIn(*a));
  EXPECT_EQ(listener_->last(), client_->Tokens().Access);
  ASSERT_FALSE(store_->Add({"https://other.example:5000/", "u", "p"}));
  ASSERT_FALSE(store_->Add({"bare.host", "b", "s"}));
  struct Case {
    std::string name, user;  // user empty: no credentials
  } cases[] = {{"norvak.io", "rowan"}, {"other.example:5000", "u"}, {"bare.host", "b"}, {"BARE.HOST", ""}, {"nope", ""}};
  for (const auto& c : cases) {
    auto encoded = a->GetRegistryAuth(ctx_, c.name);
    ASSERT_TRUE(encoded.ok()) << c.name << ": " << encoded.error().Message();
    if (c.user.empty()) {
      EXPECT_EQ(*encoded, "") << c.name;
      continue;
    }
    std::string std = base::ReplaceAll(base::ReplaceAll(*encoded, "-", "+"), "_", "/");
    auto json = base::Base64Decode(std);
    ASSERT_TRUE(json.ok()) << *encoded;
    auto v = base::json::Any::parse(*json);
    EXPECT_EQ(v["username"], c.user) << c.name;
    EXPECT_EQ(v["serveraddress"], c.name);
  }
  auto [user, secret] = *a->GetCredentials("https://index.norvak.io/v1/");
  EXPECT_EQ(user, "rowan");
  EXPECT_TRUE(secret.starts_with("hub-token-"));
}

TEST_F(SignInService, RestorationRefreshesOrSignsOutWhenTheProviderRefuses) {
  {
    auto a = newService();
    ASSERT_FALSE(signIn(*a));
  }
  {
    auto restored = newService();  // a new start: nothing in memory
    EXPECT_FALSE(restored->IsLoggedIn());
    ASSERT_FALSE(restored->AutoLogin(ctx_));
    EXPECT_TRUE(restored->IsLoggedIn());
    EXPECT_EQ(restored->MakeInfo().Organizations, std::vector<std::string>{"acme"});
  }
  // The identity provider refuses the stored refresh token: signed out, the store emptied.
  cloud_->FailNext("/oauth/token", 400, 1, R"({"error":"invalid_grant"})");
  auto refused = newService();
  ASSERT_FALSE(refused->AutoLogin(ctx_));
  EXPECT_FALSE(refused->IsLoggedIn());
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(folders_.root() + "/auth-token-family-creation-time.txt"));
}

// Readers of a token near its expiry at once share one refresh: two refreshes of the same
// tokens race the refresh token's rotation, and the one refused could sign the user out.
TEST_F(SignInService, ReadersOfAnExpiringTokenShareOneRefresh) {
  cloud_->SetExpiresIn(30);  // within a read's margin: every read wants a refresh
  auto a = newService();
  ASSERT_FALSE(signIn(*a));
  const size_t before = cloud_->RequestsTo("/oauth/token").size();
  // The refresh lasts long enough for the second reader to come while it is under way.
  cloud_->Delay("/oauth/token", std::chrono::seconds(2));
  auto read = [&] { return a->GetAccessToken(ctx_); };
  auto first = std::async(std::launch::async, read);
  ASSERT_TRUE(testmain::WaitUntil([&] { return cloud_->RequestsTo("/oauth/token").size() > before; }))
      << "the first reader never asked for a refresh";
  auto second = std::async(std::launch::async, read);
  auto one = first.get(), two = second.get();
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), before + 1);
  EXPECT_TRUE(a->IsLoggedIn());
  EXPECT_EQ(cloud_->LiveRefreshTokens(), 1u);
  // A read that comes after the refresh is a reader of its own.
  cloud_->Delay("/oauth/token", {});
  auto later = a->GetAccessToken(ctx_);
  ASSERT_TRUE(later.ok());
  EXPECT_NE(*later, *one);
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), before + 2);
}

// The restoration at start comes to a sign-in that this process made meanwhile: the stored
// tokens are its own, so nothing is refreshed or announced again.
TEST_F(SignInService, TheRestorationLeavesASignInMadeMeanwhileAlone) {
  auto a = newService();
  ASSERT_FALSE(signIn(*a));
  const auto signedIn = stored();
  const std::string token = client_->Tokens().Access;
  const size_t refreshes = cloud_->RequestsTo("/oauth/token").size();
  const size_t announced = listener_->count();
  ASSERT_FALSE(a->AutoLogin(ctx_));
  EXPECT_TRUE(a->IsLoggedIn());
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), refreshes);
  EXPECT_EQ(client_->Tokens().Access, token);
  EXPECT_EQ(stored(), signedIn);
  EXPECT_EQ(listener_->count(), announced);
  // The restoration still follows the store: without the sign-in's entry, it signs out.
  ASSERT_FALSE(store_->Delete("https://index.norvak.io/v1/"));
  ASSERT_FALSE(a->AutoLogin(ctx_));
  EXPECT_FALSE(a->IsLoggedIn()) << "the sign-in's registry entry is gone: signed out";
}

}  // namespace
}  // namespace norvak::corehost::auth
