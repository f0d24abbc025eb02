#include "common/pkg/customurl/customurl.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::customurl {
namespace {

// What the backend saw: the request line's target, the body and the route's decoded parameters.
struct Seen {
  std::string uri;
  std::string body;
  std::string params;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.uri << " body=" << s.body << " params=" << s.params << "}";
}

// A backend that serves corehost's dashboard and sign-in routes with their own parameters.
class CustomURLTest : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    auto* server = MakeServer("linkcatch-test-server", "backend");
    const std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {"/dashboard/dev-envs", {}},
        {"/dashboard/norvak-project/open/:projectId", {"projectId"}},
        {"/dashboard/norvak-project/clone", {}},
        {"/dashboard/extension-tab", {}},
        {"/dashboard/marketplace", {}},
        {"/dashboard/open", {}},
        {"/dashboard/build/history", {}},
        {"/dashboard/build/:builder/:node/:ref", {"builder", "node", "ref"}},
        {"/dashboard/build-cloud/:account/:builder", {"account", "builder"}},
        {"/dashboard/apps/:project", {"project"}},
        {"/dashboard/norvak-compose/:project/:page", {"project", "page"}},
        {"/dashboard/norvak-compose/:project", {"project"}},
        {"/dashboard/norvak-hub", {}},
        {"/dashboard/dev-cloud", {}},
        {"/registry/complete-login", {}},
        {"/app/quit", {}},
    };
    for (const auto& [route, names] : routes) {
      server->POST(route, [this, names](ipc::Session& s) -> base::Error {
        std::vector<std::string> params;
        for (const auto& n : names) params.push_back(s.Param(n));
        std::lock_guard lock(m_);
        seen_.push_back({s.Context().RequestURI(), s.Context().Body(), base::Join(params, "|")});
        return s.OK();
      });
    }
    ServePipe(*server, "linkcatch-test");
    handler_ = std::make_unique<Handler>(backend::NewClientForPath("url-handler", R"(\\.\pipe\linkcatch-test)"));
  }

  std::vector<Seen> take() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }

  std::pair<std::string, base::Error> route(const std::string& link, base::Time now = base::FromUnixNano(0)) {
    auto u = base::ParseURL(link);
    EXPECT_TRUE(u.ok()) << link;
    return handler_->process(base::Context::Background(), *u, now);
  }

  std::unique_ptr<Handler> handler_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

TEST_F(CustomURLTest, EveryRouteMakesItsBackendCall) {
  struct Case {
    std::string link;
    std::string label;
    Seen want;
  };
  const std::vector<Case> cases = {
      {"norvak-desktop://dashboard/norvak-hub?name=alpine&type=image&tag=3.19&run=true", "norvak hub",
       {"/dashboard/norvak-hub?entityName=alpine&entityType=image&digest=3.19&autoRun=true", "", ""}},
      {"norvak-desktop://dashboard/norvak-hub?name=alpine&type=image&digest=sha256:ab", "norvak hub",
       {"/dashboard/norvak-hub?entityName=alpine&entityType=image&tag=sha256%3Aab", "", ""}},
      {"norvak-desktop://auth0/complete-login?code=c1&state=s", "auth0",
       {"/registry/complete-login", R"({"url":"norvak-desktop://auth0/complete-login?code=c1\u0026state=s"})", ""}},
      {"norvak-desktop://dashboard/open", "dashboard", {"/dashboard/open", "", ""}},
      {"norvak-desktop://dashboard/open/anything", "dashboard", {"/dashboard/open", "", ""}},
      {"NORVAK-DESKTOP://dashboard/open", "dashboard", {"/dashboard/open", "", ""}},
      {"norvak-desktop://extensions/marketplace?q=db#top", "extension marketplace",
       {"/dashboard/marketplace", R"({"url":"?q=db#top"})", ""}},
      {"norvak-desktop://dashboard/extension-tab?extensionId=e1&foo=1#top", "extension tab",
       {"/dashboard/extension-tab?extensionId=e1", R"({"url":"?foo=1\u0026t=1700000000#top"})", ""}},
      {"norvak-desktop://dashboard/dev-envs", "dev environments", {"/dashboard/dev-envs", R"({"url":""})", ""}},
      {"norvak-desktop://dashboard/build/a/b/c/d", "build details", {"/dashboard/build/a/b/c%2Fd", "", "a|b|c/d"}},
      {"norvak-desktop://dashboard/build/my%20builder/n1/r1", "build details",
       {"/dashboard/build/my%20builder/n1/r1", "", "my builder|n1|r1"}},
      {"norvak-desktop://dashboard/apps/web", "project", {"/dashboard/apps/web", "", "web"}},
      {"norvak-desktop://dashboard/norvak-compose/web", "project", {"/dashboard/norvak-compose/web", "", "web"}},
      {"norvak-desktop://dashboard/norvak-compose/web/logs", "project",
       {"/dashboard/norvak-compose/web/logs", "", "web|logs"}},
      {"norvak-desktop://dashboard/dev-cloud?create_engine=true", "dev cloud",
       {"/dashboard/dev-cloud?createEngine=true", "", ""}},
      {"norvak-desktop://dashboard/dev-cloud?create_engine=TRUE", "dev cloud",
       {"/dashboard/dev-cloud?createEngine=false", "", ""}},
      {"norvak-desktop://dashboard/build-cloud/acme/b1", "build cloud",
       {"/dashboard/build-cloud/acme/b1", "", "acme|b1"}},
      {"norvak-desktop://dashboard/norvak-project/clone", "norvak project",
       {"/dashboard/norvak-project/clone?repo=", "", ""}},
      {"norvak-desktop://dashboard/norvak-project/clone?repo=https://git.test/r", "norvak project",
       {"/dashboard/norvak-project/clone?repo=https%3A%2F%2Fgit.test%2Fr", "", ""}},
      {"norvak-desktop://dashboard/norvak-project/open/p1?createRunCommand=true", "norvak project",
       {"/dashboard/norvak-project/open/p1?createRunCommand=true", "", "p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto [label, err] = route(c.link, base::FromUnixNano(1700000000'500000000));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(take(), std::vector<Seen>{c.want});
  }
}

// Links that name no route, or a route with what it cannot take, reach nothing.
TEST_F(CustomURLTest, MalformedLinksMakeNoCall) {
  struct Case {
    std::string link;
    std::string label;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"norvak-desktop://dashboard/opened", "", "unhandled path for norvak-desktop://dashboard/opened"},
      {"norvak-desktop://dashboard/norvak-hub?name=alpine&type=image", "norvak hub",
       "invalid norvak-hub path norvak-desktop://dashboard/norvak-hub?name=alpine&type=image"},
      {"norvak-desktop://dashboard/norvak-project/other", "norvak project", "invalid project action other"},
      {"norvak-desktop://dashboard/build/a/b", "build details", "invalid path norvak-desktop://dashboard/build/a/b"},
      {"norvak-desktop://dashboard/build-cloud/acme", "build cloud",
       "invalid path norvak-desktop://dashboard/build-cloud/acme"},
      {"norvak-desktop://user:secret@dashboard/opened", "", "unhandled path for norvak-desktop://USERINFO@dashboard/opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto [label, err] = route(c.link);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(take().empty());
  }
}

// A web page's link must not steer which backend route is called: parts that would leave
// their place in the route are refused, and the rest stay one segment each.
TEST_F(CustomURLTest, PathPartsCannotReachAnotherRoute) {
  const std::vector<std::string> refused = {
      "norvak-desktop://dashboard/build/a/b/../../../../app/quit",
      "norvak-desktop://dashboard/build/a/b/c%2F..%2F..%2Fx",
      "norvak-desktop://dashboard/build/./b/c",
      "norvak-desktop://dashboard/apps/..",
      "norvak-desktop://dashboard/apps/x%3Fy=1",
      "norvak-desktop://dashboard/apps/x%23y",
      "norvak-desktop://dashboard/apps/x%0Ay",
      "norvak-desktop://dashboard/apps/x%7Fy",
      "norvak-desktop://dashboard/norvak-compose/web/..",
      "norvak-desktop://dashboard/build-cloud/acme/..",
      "norvak-desktop://dashboard/norvak-project/open/..%2F..%2F..%2Fapp%2Fquit",
  };
  for (const auto& link : refused) {
    SCOPED_TRACE(link);
    auto [label, err] = route(link);
    EXPECT_FALSE(label.empty());
    EXPECT_TRUE(base::Contains(err.Message(), "invalid path part")) << err.Message();
    EXPECT_TRUE(take().empty());
  }
  // What is refused only as a segment of its own passes inside a name, escaped.
  auto [label, err] = route("norvak-desktop://dashboard/apps/a..b%2F.c%25");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(take(), (std::vector<Seen>{{"/dashboard/apps/a..b%2F.c%25", "", "a..b/.c%"}}));
}

TEST(CustomURL, SplitPathAndTail) {
  auto u = *base::ParseURL("norvak-desktop://dashboard/build/a/b/c/d?x=1#f%20g");
  EXPECT_EQ(*splitPath("dashboard/build/a/b/c/d", "dashboard/build", 3, u), (std::vector<std::string>{"a", "b", "c/d"}));
  EXPECT_EQ(*splitPath("dashboard/apps", "dashboard/apps", 1, u), (std::vector<std::string>{"dashboard/apps"}));
  EXPECT_EQ(tail(u), "?x=1#f%20g");
  EXPECT_EQ(tail(*base::ParseURL("norvak-desktop://dashboard/open")), "");
}

}  // namespace
}  // namespace norvak::customurl
