/*
 * Runs the policy download from end to end against a loopback HTTPS server that plays the web API.
 * Fixture gives each test fresh program folders, a registry.json on request and a client that
 * accepts the server's certificate. The tests then check the policy or the exact error text, and
 * use the server's record of requests to prove which calls were made and which were not.
 */
#include "common/pkg/orgpolicy/orgpolicy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/providers/httptest_test.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::orgpolicy {
namespace {

// A machine of its own and the registry service's web API on loopback HTTPS.
struct Fixture {
  Fixture() {
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  ~Fixture() { paths::testing::Reset(); }

  // The json text goes into the file as it stands, so it must be a valid JSON array. The stream is
  // a temporary that closes at the end of the statement, so the file is complete before a client
  // reads it.
  void AllowedOrgs(const std::string& json) {
    std::string path = *paths::ProgramData("NorvakDesktop", "registry.json");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << R"({"allowedOrgs": )" << json << "}";
  }
  client Client(const base::URL& proxy = base::URL{}) {
    client c = NewClient(false, "norvak-desktop/1.2.3", "uid-9", "tok", proxy);
    c.hubURL = "https://" + server.Host();
    // With a proxy, NewClient has already made a transport that holds the proxy setting; it is
    // reused here so that adding the TLS settings doesn't lose it.
    auto transport = c.http.Transport ? std::dynamic_pointer_cast<httpclient::Transport>(c.http.Transport)
                                      : std::make_shared<httpclient::Transport>();
    auto trusting = std::dynamic_pointer_cast<httpclient::Transport>(server.Client().Transport);
    transport->TLSClientConfig = trusting->TLSClientConfig;
    c.http.Transport = transport;
    return c;
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (auto& r : server.Requests()) out.push_back(r.Target);
    return out;
  }

  platform::testing::ScopedFolders folders;
  std::string userOrgs = R"({"results": [{"orgName": "x"}, {"orgName": "y"}]})";
  // The handler reads these fields through this at each request, so a test can change them after
  // construction. They are declared before server so that they are built before it and destroyed
  // after it.
  int policyStatus = 200, orgsStatus = 200;
  httptest::Server server{true, [this](const httptest::Request& r) -> httptest::Reply {
                            if (base::HasPrefix(r.Target, "/v2/user/orgs/")) return {orgsStatus, userOrgs};
                            if (policyStatus != 200) return {policyStatus, "boom"};
                            // Splitting /v2/orgs/x/settings/vetgate/policy at the slashes gives an
                            // empty string, v2, orgs, x and so on, so index 3 is the organisation.
                            // Echoing it in the policy shows which one the client asked for.
                            std::string org = base::Split(r.Target, "/")[3];
                            return {200, R"({"enabled": true, "allowed": [")" + org + R"("]})"};
                          }};
};

TEST(HubTest, NoAllowedOrganisationsMakesNoRequest) {
  Fixture f;
  auto d = f.Client().DownloadPolicy();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_FALSE(d->Enabled);
  EXPECT_EQ(d->RefreshGracePeriodInterval, std::chrono::hours(1));
  // Compared with 11 hours, not 12, because the clock has moved on since the times were set.
  EXPECT_GT(d->RefreshAfter, base::Now() + std::chrono::hours(11));
  EXPECT_EQ(d->RefreshGracePeriodEnds - d->RefreshAfter, std::chrono::hours(12));
  EXPECT_TRUE(f.server.Requests().empty());
}

TEST(HubTest, Downloads) {
  struct Case {
    std::string name;
    std::string allowed;
    int orgsStatus, policyStatus;
    std::string wantOrg;    // the policy downloaded, or ""
    std::string wantError;  // with {} for the server's base URL
    size_t requests;
  };
  const Case cases[] = {
      {"allowed list order decides", R"(["y", "x"])", 200, 200, "y", "", 2},
      {"not a member", R"(["p", "q"])", 200, 200, "", "user not in allowed orgs: [x y]", 1},
      {"policy endpoint fails", R"(["x"])", 200, 500, "",
       "downloading {}/v2/orgs/x/settings/vetgate/policy: HTTP GET {}/v2/orgs/x/settings/vetgate/policy: 500: boom", 2},
      {"organisation list missing", R"(["x"])", 404, 200, "", "downloading {}/v2/user/orgs/?page_size=999: HTTP 404", 1},
  };
  for (const Case& c : cases) {
    // A new fixture for each case starts the request count from zero.
    Fixture f;
    f.AllowedOrgs(c.allowed);
    f.orgsStatus = c.orgsStatus;
    f.policyStatus = c.policyStatus;
    auto d = f.Client().DownloadPolicy();
    if (c.wantError.empty()) {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Message();
      EXPECT_TRUE(d->Enabled) << c.name;
      EXPECT_EQ(d->Allowed, std::vector<base::json::Any>{c.wantOrg}) << c.name;
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      // The server's host is known only at run time, so the expected text carries {} where the
      // base URL goes.
      EXPECT_EQ(d.error().Message(), base::ReplaceAll(c.wantError, "{}", "https://" + f.server.Host())) << c.name;
    }
    EXPECT_EQ(f.server.Requests().size(), c.requests) << c.name;
    for (auto& r : f.server.Requests()) {
      EXPECT_EQ(r.Headers["user-agent"], "norvak-desktop/1.2.3");
      EXPECT_EQ(r.Headers["x-norvak-desktop-id"], "uid-9");
      EXPECT_EQ(r.Headers["authorization"], "Bearer tok");
    }
  }
}

TEST(HubTest, TestOrganisationReadsTheLocalPolicy) {
  Fixture f;
  f.AllowedOrgs(R"(["norvaktestorg"])");
  f.userOrgs = R"({"results": [{"orgName": "norvaktestorg"}]})";
  const std::string path = *paths::ProgramData("NorvakDesktop", "access.json.norvaktestorg");
  // The folder exists by now, since AllowedOrgs created it, but the policy file doesn't, so this
  // call fails at reading.
  auto missing = f.Client().DownloadPolicy();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "reading " + path + ": ")) << missing.error().Message();
  std::ofstream(path) << R"({"enabled": true, "allowed": ["local"]})";
  auto d = f.Client().DownloadPolicy();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Allowed, std::vector<base::json::Any>{"local"});
  // Covers both downloads: the organisation list was requested, the policy endpoint never.
  for (const std::string& t : f.Targets()) EXPECT_EQ(t.find("vetgate"), std::string::npos);
}

TEST(HubTest, ThroughARealProxy) {
  Fixture f;
  f.AllowedOrgs(R"(["x"])");
  httptest::Tinyproxy proxy;
  auto d = f.Client(proxy.URL()).DownloadPolicy();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->Enabled);
  // An HTTPS request passes a proxy through a CONNECT tunnel, so this log entry proves that the
  // client didn't go to the server directly.
  EXPECT_TRUE(proxy.Logged("CONNECT"));
}

}  // namespace
}  // namespace norvak::orgpolicy
