#include "registry/client/auth/auth.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "registry/client/client.h"
#include "standins/registry/registry.h"

namespace norvak::registry::client::auth {
namespace {

namespace httptest = httpclient::httptest;
using standins::registry::Options;
using standins::registry::Server;

const base::Context kCtx = base::Context::Background();

// Gives the same credentials whatever URL or service is asked about. A refresh token handed to it
// overwrites the one held, so a test can read back through refresh() what the handler kept.
class fixedStore : public CredentialStore {
 public:
  fixedStore(std::string user, std::string password, std::string refresh = "")
      : user_(std::move(user)), password_(std::move(password)), refresh_(std::move(refresh)) {}
  std::pair<std::string, std::string> Basic(const base::URL&) override { return {user_, password_}; }
  std::string RefreshToken(const base::URL&, const std::string&) override { return refresh_; }
  void SetRefreshToken(const base::URL&, const std::string&, const std::string& token) override { refresh_ = token; }
  std::string refresh() const { return refresh_; }

 private:
  std::string user_, password_, refresh_;
};

// What the registry client does: ping, record the challenges, and open the repository with an
// authorizer over them.
struct Client {
  // The order matters: the challenges must be in the manager before the repository sends its first
  // request, because the authorizer takes them from there. Checks here are EXPECT and not ASSERT,
  // since ASSERT returns from the function and cannot be used in a constructor.
  Client(const Server& server, const std::string& repo, std::vector<std::string> actions, Store creds,
         bool force_oauth = false, std::function<base::Time()> clock = nullptr) {
    auto base = std::make_shared<httpclient::Transport>();
    challenges = challenge::NewSimpleManager();
    auto ping = httpclient::NewRequestWithContext(kCtx, "GET", server.URL() + "/v2/");
    // The ping goes over the bare transport, without an authorizer, so it carries no credentials
    // and draws the registry's challenges.
    auto resp = httpclient::Client{base}.Do(*ping);
    EXPECT_TRUE(resp.ok());
    (*resp)->Body->Close().IgnoreError();
    // An empty error converts to false, so EXPECT_FALSE on an error means success here and in the
    // tests below.
    EXPECT_FALSE(challenges->AddResponse(**resp));
    // Tokens are fetched over the bare transport as well. A token request therefore does not pass
    // through the authorizer that is waiting for that token.
    auto tokens = NewTokenHandlerWithOptions(base, creds, false, force_oauth, "",
                                             {std::make_shared<RepositoryScope>(repo, "", actions)}, nullptr, clock);
    auto authorizer = NewAuthorizer(challenges, {tokens, NewBasicHandler(creds)});
    Named name;
    name.Path = repo;
    // Only the repository's own requests run through the authorizer; it wraps the same base
    // transport that the ping used.
    auto r = NewRepository(name, server.URL(), transport::NewTransport(base, {authorizer}));
    EXPECT_TRUE(r.ok());
    repository = *r;
  }
  std::shared_ptr<challenge::Manager> challenges;
  std::shared_ptr<Repository> repository;
};

// Picks the requests whose target starts with "/token" out of the server's record, so the ping and
// the blob traffic do not disturb the counts.
std::vector<standins::registry::RecordedRequest> TokenRequests(const Server& s) {
  std::vector<standins::registry::RecordedRequest> out;
  for (const auto& r : s.Requests()) {
    if (base::HasPrefix(r.Target, "/token")) out.push_back(r);
  }
  return out;
}

TEST(TokenHandler, GetWithBasicCredentialsThenCachedToken) {
  auto server = Server::Start(Options{.users = {{"ann", "pw"}}, .token_auth = true});
  ASSERT_TRUE(server.ok());
  Client c(**server, "team/app", {"pull", "push"}, std::make_shared<fixedStore>("ann", "pw"));
  auto blobs = c.repository->Blobs(kCtx);
  // An upload takes several requests and the Get below adds another, yet all of them must be
  // served by the one token counted further down.
  auto d = blobs->Put(kCtx, "application/octet-stream", "authorised bytes");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE(blobs->Get(kCtx, d->Digest).ok());
  auto tokens = TokenRequests(**server);
  ASSERT_EQ(tokens.size(), 1u) << "one token serves every request until it expires";
  EXPECT_EQ(tokens[0].Method, "GET");
  // The query parameters appear in the order of their names. The scope is
  // "repository:team/app:pull,push" with ':' escaped as %3A, '/' as %2F and ',' as %2C.
  EXPECT_EQ(tokens[0].Target, "/token?account=ann&scope=repository%3Ateam%2Fapp%3Apull%2Cpush&service=norvak-registry");
  EXPECT_EQ(tokens[0].Header.Get("Authorization"), "Basic " + base::Base64Encode("ann:pw"));
}

TEST(TokenHandler, MountAsksForTheSourceOnceWithoutTouchingTheCache) {
  auto server = Server::Start(Options{.users = {{"ann", "pw"}}, .token_auth = true});
  ASSERT_TRUE(server.ok());
  // The blob exists only in the other repository, so reaching it from team/app needs pull access
  // there as well.
  std::string digest = (*server)->PutBlob("other/repo", "shared layer");
  Client c(**server, "team/app", {"pull", "push"}, std::make_shared<fixedStore>("ann", "pw"));
  auto blobs = c.repository->Blobs(kCtx);
  Named from;
  from.Path = "other/repo";
  from.Digest = digest;
  auto w = blobs->Create(kCtx, {WithMountFrom(from)});
  // A completed mount is reported through the error side: there is no upload left to write to, so
  // Create returns ErrBlobMounted instead of a writer.
  ASSERT_NE(base::As<ErrBlobMounted>(w.error()), nullptr) << w.error().Message();
  // This request involves only team/app and comes after the mount. Had the mount's token been
  // cached, no second token request would follow and the count below would be 1.
  ASSERT_TRUE(blobs->Stat(kCtx, digest).ok());
  auto tokens = TokenRequests(**server);
  ASSERT_EQ(tokens.size(), 2u);
  // Unescaped, the scope looked for is "repository:other/repo:pull": reading the source is enough
  // for a mount.
  EXPECT_NE(tokens[0].Target.find("scope=repository%3Aother%2Frepo%3Apull"), std::string::npos) << tokens[0].Target;
  // The mount's token was for that request only: the next one fetched the handler's own.
  EXPECT_EQ(tokens[1].Target.find("other"), std::string::npos) << tokens[1].Target;
}

TEST(TokenHandler, PasswordGrantThenRefreshGrantAfterExpiry) {
  auto server = Server::Start(Options{.users = {{"ann", "pw"}}, .token_auth = true});
  ASSERT_TRUE(server.ok());
  auto store = std::make_shared<fixedStore>("ann", "pw");
  base::Time now = base::Now();
  // The clock captures `now` by reference, so assigning to `now` moves the handler's time. `now`
  // is declared before the client and so outlives it. The `true` forces the form post instead of
  // the GET.
  Client c(**server, "team/app", {"pull", "push"}, store, true, [&now] { return now; });
  auto blobs = c.repository->Blobs(kCtx);
  ASSERT_TRUE(blobs->Put(kCtx, "application/octet-stream", "a").ok());
  // Copied before the clock moves, because the second upload overwrites the store's value and the
  // last check compares the two.
  std::string first_refresh = store->refresh();
  EXPECT_FALSE(first_refresh.empty()) << "the service's refresh token is kept";
  EXPECT_EQ(TokenRequests(**server).size(), 1u);
  // Past the token's expiry (the handler's clock runs ahead of the service's), the refresh
  // token serves; the service's new one replaces it.
  now = now + std::chrono::seconds(3600);
  ASSERT_TRUE(blobs->Put(kCtx, "application/octet-stream", "b").ok());
  auto tokens = TokenRequests(**server);
  // A lower bound, not an exact count: the handler's clock is an hour ahead, so a token dated by
  // the service can look expired as soon as it arrives, and a later request of the same upload may
  // fetch again.
  ASSERT_GE(tokens.size(), 2u);
  // The method tells the two flows apart: the form post is a POST, while the plain flow in the
  // first test is a GET.
  for (const auto& t : tokens) EXPECT_EQ(t.Method, "POST");
  EXPECT_NE(store->refresh(), first_refresh);
}

// Whatever is wrong with the token service's answer, the caller must get an error that says so and
// a request without an Authorization header.
TEST(TokenHandler, AnswersThatGiveNoToken) {
  struct Case {
    const char* name;
    httptest::Reply reply;
    bool force_oauth;
    // Compared as a prefix, so a row may leave out the part that varies, such as the JSON parser's
    // own words after "unable to decode token response: ".
    std::string want;
  } cases[] = {
      {"a GET answer without a token", {200, {}, R"({"expires_in":300})"}, false,
       "authorization server did not include a token in the response"},
      {"an empty access token on the form post", {200, {}, R"({"access_token":""})"}, true,
       "authorization server did not include a token in the response"},
      {"not JSON", {200, {}, "<html>"}, false, "unable to decode token response: "},
      {"the service's own error", {401, {{"Content-Type", "application/json"}},
       R"({"errors":[{"code":"UNAUTHORIZED","message":"bad password"}]})"}, false,
       "unauthorized: bad password"},
      // A token service is a peer like the registry: its answers are read only as far as a
      // token can reach.
      {"a token past any token's size", {200, {}, R"({"token":")" + std::string(2 << 20, 't') + R"("})"}, false,
       "token answer is larger than 1048576 bytes"},
      {"the same on the form post", {200, {}, R"({"access_token":")" + std::string(2 << 20, 't') + R"("})"}, true,
       "token answer is larger than 1048576 bytes"},
      {"an error whose message runs on", {401, {{"Content-Type", "application/json"}},
       R"({"errors":[{"code":"UNAUTHORIZED","message":")" + std::string(2 << 20, 'm') + R"("}]})"}, false,
       "unauthorized: authentication required"},
  };
  // The oversized rows carry 2 << 20 = 2097152 filler characters, twice the 1048576 bytes that a
  // token answer may hold. The overlong error message ends differently: error bodies are cut
  // rather than refused, the cut JSON yields no message, and the default text for a 401 remains.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.reply;
    // The lambda holds its own copy of the reply, so the prepared answer lives as long as the
    // server's handler does.
    auto realm = httptest::Server::Start([reply](const httptest::RecordedRequest&) { return reply; });
    ASSERT_TRUE(realm.ok());
    auto h = NewTokenHandlerWithOptions(nullptr, std::make_shared<fixedStore>("ann", "pw"), false, c.force_oauth, "",
                                        {std::make_shared<RepositoryScope>("a", "", std::vector<std::string>{"pull"})},
                                        nullptr);
    // This request is only authorised and not sent, so its host, in the reserved .invalid domain,
    // never has to resolve. The only server contacted is the realm.
    httpclient::Request req;
    req.URL = *base::ParseURL("http://registry.invalid/v2/a/tags/list");
    auto err = h->AuthorizeRequest(req, {{"realm", (*realm)->URL() + "/token"}, {"service", "s"}});
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.want)) << err.Message();
    EXPECT_FALSE(req.Header.Has("Authorization"));
  }
}

// A registry reached over https may not send the credentials to a realm with a weaker scheme, be
// it http or ftp. A registry that is itself on plain http may name an http realm.
TEST(TokenHandler, CredentialsGoOnlyToAProtectedRealm) {
  struct Case {
    const char* registry;
    const char* realm;
    bool refused;
  } cases[] = {
      {"https://registry.invalid/v2/", "http://realm.invalid/token", true},
      {"https://registry.invalid/v2/", "ftp://realm.invalid/token", true},
      {"http://registry.invalid/v2/", "http://127.0.0.1:1/token", false},
      {"https://registry.invalid/v2/", "https://127.0.0.1:1/token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.registry) + " -> " + c.realm);
    auto h = NewTokenHandler(nullptr, std::make_shared<fixedStore>("ann", "pw"), "a", {"pull"});
    httpclient::Request req;
    req.URL = *base::ParseURL(c.registry);
    auto err = h->AuthorizeRequest(req, {{"realm", c.realm}});
    ASSERT_TRUE(err);  // nothing listens on the allowed realms: the dial fails
    // Checks both directions: a refused row must fail with this message, and an allowed row must
    // fail with a different one, which shows that the handler got past the check and tried to
    // connect.
    EXPECT_EQ(base::HasPrefix(err.Message(), "refusing to send credentials to token realm"), c.refused)
        << err.Message();
  }
}

TEST(TokenHandler, ExpiryRules) {
  int fetches = 0;
  std::string answer;
  // `answer` is captured by reference and read at each request, so assigning to it changes what
  // the next fetch returns. `fetches` counts how often the handler really asked.
  auto realm = httptest::Server::Start([&](const httptest::RecordedRequest&) {
    fetches++;
    return httptest::Reply{200, {}, answer};
  });
  ASSERT_TRUE(realm.ok());
  base::Time now = base::Now();
  // With a null credential store the handler still fetches a token, just anonymously.
  auto h = NewTokenHandlerWithOptions(nullptr, nullptr, false, false, "",
                                      {std::make_shared<RepositoryScope>("a", "", std::vector<std::string>{"pull"})},
                                      nullptr, [&now] { return now; });
  httpclient::Request req;
  req.URL = *base::ParseURL("http://registry.invalid/v2/a/tags/list");
  std::map<std::string, std::string> params{{"realm", (*realm)->URL() + "/token"}};
  // No lifetime: 60 seconds.
  answer = R"({"token":"t1"})";
  ASSERT_FALSE(h->AuthorizeRequest(req, params));
  // 59 seconds after the fetch the default lifetime of 60 still holds, so the same token serves
  // and the count stays at 1.
  now = now + std::chrono::seconds(59);
  ASSERT_FALSE(h->AuthorizeRequest(req, params));
  EXPECT_EQ(fetches, 1);
  // Now 61 seconds after the first fetch, so t1 has expired and the next call has to fetch again.
  now = now + std::chrono::seconds(2);
  // Issued an hour ago with five minutes to live: expired at once.
  answer = R"({"token":"t2","access_token":"t3","expires_in":300,"issued_at":")" +
           base::FormatRFC3339(now - std::chrono::seconds(3600)) + R"("})";
  ASSERT_FALSE(h->AuthorizeRequest(req, params));
  // The answer carried both fields with different values: access_token wins over token.
  EXPECT_EQ(req.Header.Get("Authorization"), "Bearer t3");
  ASSERT_FALSE(h->AuthorizeRequest(req, params));
  // The second token was issued 3600 seconds ago and lives 300, so it ended 3300 seconds before
  // now. It still served the call that fetched it, but the following call fetches a third time.
  EXPECT_EQ(fetches, 3);
}

TEST(Authorizer, PingPathsAndBasic) {
  std::shared_ptr<challenge::Manager> manager = challenge::NewSimpleManager();
  // Records a 401 for the given URL. The manager files challenges under the request's URL, so the
  // response needs a request attached.
  auto add = [&](const std::string& url, const std::string& challenge) {
    httpclient::Response r;
    r.StatusCode = 401;
    r.Header.Add("WWW-Authenticate", challenge);
    r.Request = std::make_shared<httpclient::Request>();
    r.Request->URL = *base::ParseURL(url);
    ASSERT_FALSE(manager->AddResponse(r));
  };
  add("http://reg.invalid/v2/", R"(Basic realm="r")");
  add("http://reg.invalid/prefix/v2/", R"(Basic realm="r")");
  auto good = NewAuthorizer(manager, {NewBasicHandler(std::make_shared<fixedStore>("ann", "pw"))});
  // The authorizer finds the ping URL from the request's path: what precedes the version segment
  // is kept and "/v2/" follows. So /prefix/v1/x uses the challenges recorded for /prefix/v2/,
  // while /other has no version segment and gets none.
  struct Case {
    const char* url;
    bool header;
  } cases[] = {
      {"http://reg.invalid/v2/library/app/manifests/latest", true},
      {"http://reg.invalid/prefix/v2/x", true},
      {"http://reg.invalid/prefix/v1/x", true},
      {"http://reg.invalid/other", false},
      {"http://unknown.invalid/v2/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    httpclient::Request req;
    req.URL = *base::ParseURL(c.url);
    // Finding no challenge is not an error: the request goes on unchanged, without the header.
    ASSERT_FALSE(good->ModifyRequest(req));
    EXPECT_EQ(req.Header.Has("Authorization"), c.header);
  }
  // A user name with an empty password counts as having no credentials, and that is an error here
  // because the registry did ask for Basic.
  auto no_password = NewAuthorizer(manager, {NewBasicHandler(std::make_shared<fixedStore>("ann", ""))});
  httpclient::Request req;
  req.URL = *base::ParseURL("http://reg.invalid/v2/x");
  EXPECT_EQ(no_password->ModifyRequest(req).Message(), "no basic auth credentials");
}

// The resource class is written in parentheses after "repository", except that an empty class and
// "image" both give the plain form. Actions keep the order in which they were given.
TEST(RepositoryScope, Text) {
  EXPECT_EQ(RepositoryScope("library/app", "", {"pull", "push"}).String(), "repository:library/app:pull,push");
  EXPECT_EQ(RepositoryScope("library/app", "plugin", {"pull", "push"}).String(),
            "repository(plugin):library/app:pull,push");
  EXPECT_EQ(RepositoryScope("library/app", "image", {"pull"}).String(), "repository:library/app:pull");
}

}  // namespace
}  // namespace norvak::registry::client::auth
