#include "registry/trust/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"
#include "standins/trustserver/trustserver.h"

namespace norvak::registry::trust {
namespace {

// An index with just the three fields that the trust code reads.
service::IndexInfo Index(std::string name, bool official = false, bool secure = true) {
  service::IndexInfo i;
  i.Name = std::move(name);
  i.Official = official;
  i.Secure = secure;
  return i;
}

TEST(Trust, ServerAndFolders) {
  struct Case {
    std::string env;
    service::IndexInfo index;
    std::string server, error;
  };
  // An empty env leaves the variable unset, so the index decides. The others show that a path is
  // kept, that the scheme may be in capitals, and that plain http or no scheme is refused.
  const std::vector<Case> cases = {
      {"", Index("myregistry.example:5000"), "https://myregistry.example:5000", ""},
      {"", Index("norvak.io", true), std::string(kOfficialTrustServer), ""},
      {"https://trust.example/some/path", Index("x"), "https://trust.example/some/path", ""},
      {"HTTPS://trust.example", Index("x"), "HTTPS://trust.example", ""},
      {"http://trust.example", Index("x"), "", "valid https URL required for trust server, got http://trust.example"},
      {"trust.example", Index("x"), "", "valid https URL required for trust server, got trust.example"},
  };
  for (const Case& c : cases) {
    platform::testing::ScopedEnv env;
    if (!c.env.empty()) env.Set("NORVAK_CONTENT_TRUST_SERVER", c.env);
    auto s = Server(c.index);
    // One comparison serves both outcomes: the server on success, the error text on failure.
    EXPECT_EQ(s.ok() ? *s : s.error().Message(), c.error.empty() ? c.server : c.error) << c.env;
  }
  EXPECT_EQ(GetTrustDirectory("/cfg"), "/cfg/trust");
  EXPECT_EQ(*certificateDirectory("/cfg", "https://myregistry.example:5000"), "/cfg/tls/myregistry.example:5000");
  // A space in the host makes the URL unparsable, and the error is passed on instead of a folder.
  EXPECT_FALSE(certificateDirectory("/cfg", "https://a b/").ok());
}

TEST(Trust, PassphrasesFromTheEnvironmentThenThePrompt) {
  std::vector<std::string> asked;
  // Records the role it is asked for, which shows both whether the prompt was reached and how the
  // role was renamed.
  auto prompt = [&](const std::string&, const std::string& alias, bool, int) -> base::Result<Passphrase> {
    asked.push_back(alias);
    return Passphrase{"typed", false};
  };
  {
    platform::testing::ScopedEnv env;
    env.Set("NORVAK_CONTENT_TRUST_REPOSITORY_PASSPHRASE", "repo-pass");
    PassphraseRetriever r = GetPassphraseRetriever(prompt);
    env.Set("NORVAK_CONTENT_TRUST_REPOSITORY_PASSPHRASE", "changed later");
    EXPECT_EQ(r("k", "targets", false, 1)->Text, "repo-pass") << "read once, when made";
    EXPECT_FALSE(r("k", "targets", false, 1)->GiveUp);
    // The attempt is 2, and giving up starts above 1; the same passphrase would only fail again.
    EXPECT_TRUE(r("k", "snapshot", false, 2)->GiveUp) << "a wrong one comes again, giving up";
    // "delegation" has no entry of its own and falls through to the default.
    EXPECT_EQ(r("k", "delegation", false, 1)->Text, "repo-pass") << "the default for every role but root";
    // Only the repository passphrase is set, so root goes to the prompt, and it is the one role
    // recorded there.
    EXPECT_EQ(r("k", "root", false, 1)->Text, "typed");
    EXPECT_EQ(asked, std::vector<std::string>{"root"});
  }
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONTENT_TRUST_ROOT_PASSPHRASE", "root-pass");
  PassphraseRetriever r = GetPassphraseRetriever(prompt);
  // The environment answers for a new key as well, without asking twice.
  EXPECT_EQ(r("k", "root", true, 1)->Text, "root-pass");
  EXPECT_EQ(r("k", "targets", false, 1)->Text, "typed");
  // The prompt was asked for "targets" but sees "repository"; root alone keeps its name.
  EXPECT_EQ(asked.back(), "repository");
}

TEST(Trust, RepositoryAnswersTheServersChallengeWithTheCredentials) {
  auto server = *standins::trustserver::Server::Start("alice", "secret");
  platform::testing::TempDir config;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONTENT_TRUST_SERVER", server->URL());
  // The server's authority, in its certificate folder under the configuration folder.
  const std::string certs = config.Join("tls/" + server->Host());
  std::filesystem::create_directories(certs);
  std::ofstream(certs + "/ca.crt") << server->CACertPEM();

  service::RepositoryInfo repo;
  repo.Name = *engineclient::reference::ParseNormalizedNamed("myregistry.example/team/app");
  repo.Index = Index("myregistry.example");
  AuthConfig auth;
  auth.Username = "alice";
  auth.Password = "secret";
  // An empty user agent and no prompt: neither is needed for the request below.
  auto r = GetNotaryRepository({config.path(), "", nullptr}, repo, auth, {"pull"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->BaseURL, server->URL());
  EXPECT_EQ(r->GUN, "myregistry.example/team/app");
  EXPECT_EQ(r->TrustDir, config.Join("trust"));
  EXPECT_EQ(r->TLS->MinVersion, 0x0303);
  EXPECT_FALSE(r->TLS->InsecureSkipVerify);

  httpclient::Client client{r->Transport, nullptr, std::chrono::seconds(30)};
  auto req = *httpclient::NewRequestWithContext(base::Context::Background(), "GET",
                                                server->URL() + "/v2/myregistry.example/team/app/_trust/tuf/root.json");
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode, 200);
  (*resp)->Body->Close().IgnoreError();
  auto reqs = server->Requests();
  // At least three: the ping from GetNotaryRepository, then the token request and the authorized
  // request, both caused by client.Do.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/v2/");
  // With no user agent configured no such header is set, so an empty one must not be sent.
  EXPECT_FALSE(reqs[0].Header.Has("User-Agent") && reqs[0].Header.Get("User-Agent").empty());
  EXPECT_NE(reqs[1].Target.find("/token?"), std::string::npos);
  // The scope in its URL-encoded form, where %3A is ":" and %2F is "/".
  EXPECT_NE(reqs[1].Target.find("scope=repository%3Amyregistry.example%2Fteam%2Fapp%3Apull"), std::string::npos)
      << reqs[1].Target;
  // The request carries the token that the server issued, not the user name and password.
  EXPECT_EQ(reqs.back().Header.Get("Authorization"), std::string("Bearer ") + standins::trustserver::Server::kToken);

  // An index that is not secure checks no certificate of its trust server either.
  repo.Index.Secure = false;
  EXPECT_TRUE(GetNotaryRepository({config.path(), "ua", nullptr}, repo, auth, {"pull"})->TLS->InsecureSkipVerify);
  // This call sends nothing after its ping, so the last request is that ping, and it already
  // carries the user agent.
  EXPECT_EQ(server->Requests().back().Header.Get("User-Agent"), "ua");
}

}  // namespace
}  // namespace norvak::registry::trust
