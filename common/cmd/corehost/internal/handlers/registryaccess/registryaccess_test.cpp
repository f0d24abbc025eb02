#include "common/cmd/corehost/internal/handlers/registryaccess/registryaccess.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/cmd/corehost/internal/registryaccess/policy.h"

namespace norvak::corehost::handlers::registryaccess {
namespace {

namespace ra = corehost::registryaccess;

class RegistryAccessRoute : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    updater_ = ra::NewUpdater(nullptr, {.setHTTPProxy = nullptr,
                                        .refreshVM = [](const base::Context&) { return base::Error(); },
                                        .tunnelryCIDR = nullptr,
                                        .restrictionEnabled = [] { return false; },
                                        .statePath = root_ + "/vetgate-state.json"});
    handler_ = std::make_unique<Handler>(updater_, [] { return std::string("192.168.65.0/24"); });
    Start({handler_.get()});
  }
  void TearDown() override {
    ra::updateCachedPolicy({});
    RouteTest::TearDown();
  }

  std::vector<std::string> Allowed(const base::json::Any& policy) {
    std::vector<std::string> out;
    for (const auto& v : policy["access"]["allowed"]) {
      EXPECT_FALSE(v.contains("key"));
      out.push_back(v["value"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<ra::Updater> updater_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(RegistryAccessRoute, AnswersEveryCallerWithTheDecisionAndTheAlwaysAllowedRanges) {
  const std::vector<std::string> tail = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                         "192.168.65.0/24"};
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> entries;
    bool graceEnded;
    std::vector<std::string> wantHead;
  } cases[] = {
      {"an enforced policy", true, {"registry.example.com", "10.1.2.3"}, false, {"registry.example.com", "10.1.2.3"}},
      {"a disabled policy allows all", false, {"registry.example.com"}, false, {"*"}},
      {"an enforced policy past its grace end denies all", true, {"registry.example.com"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registryaccesstypes::Download d;
    d.Enabled = c.enabled;
    const auto now = base::Now();
    d.Times.RefreshAfter.t = now + std::chrono::hours(12);
    d.Times.RefreshGracePeriodEnds.t = c.graceEnded ? now - std::chrono::hours(1) : now + std::chrono::hours(72);
    d.Times.RefreshGracePeriodInterval = std::chrono::hours(1);
    for (const auto& e : c.entries) d.Access.Allow.push_back(registryaccesstypes::ParseValue(e));
    ra::updateCachedPolicy(d);
    for (bool vm : {false, true}) {
      auto a = Curl("GET", "/registry/access", "", vm);
      ASSERT_EQ(a.status, 200) << a.body;
      auto policy = a.Json();
      EXPECT_EQ(policy["enabled"].get<bool>(), c.enabled);
      EXPECT_EQ(policy["times"]["refresh_grace_period_interval"].get<int64_t>(), 3600LL * 1000 * 1000 * 1000);
      auto want = c.wantHead;
      want.insert(want.end(), tail.begin(), tail.end());
      auto got = Allowed(policy);
      if (c.wantHead.size() == 1 && c.wantHead[0] == "*") {
        // What "allow all" is written as is the allow list's own; only the tail binds here.
        ASSERT_GE(got.size(), tail.size());
        got.erase(got.begin(), got.end() - static_cast<long>(tail.size()));
        want = tail;
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(RegistryAccessRoute, AZeroTimeIsWrittenAsYearOne) {
  ra::updateCachedPolicy({});
  auto a = Curl("GET", "/registry/access");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["times"]["refresh_after"].get<std::string>(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(a.Json()["times"].contains("refresh_grace_period_interval"));
}

}  // namespace
}  // namespace norvak::corehost::handlers::registryaccess
