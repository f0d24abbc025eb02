/*
 * Tests the feature routes through HTTP requests against the real feature manager, whose overrides
 * file lies in a temporary directory. A wrapper between handler and manager counts the
 * SetDevOverrides calls, which tells a request that was ignored from one that stored an override.
 * The tests cover host and VM access, the filtering of a POST body and the refusal of malformed
 * bodies.
 */
#include "common/cmd/corehost/internal/handlers/features/features.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers::features {
namespace {

// Forwards to a manager it does not own, so that manager must outlive it.
class managerRoutes : public FeatureManager {
 public:
  explicit managerRoutes(corehost::features::Manager& m) : m(m) {}
  std::map<FeatureName, Feature> List(const base::Context& ctx) override { return m.List(ctx); }
  base::Error SetDevOverrides(const base::Context& ctx, const std::map<FeatureName, Feature>& f) override {
    ++setCalls;
    return m.SetDevOverrides(ctx, f);
  }
  base::Error StreamFeatures(ipc::Session& s) override { return m.StreamFeatures(s); }
  corehost::features::Manager& m;
  int setCalls = 0;
};

class FeatureRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    manager_ = std::make_unique<corehost::features::Manager>(File(), [] { return true; });
    routes_ = std::make_shared<managerRoutes>(*manager_);
    handler_ = std::make_unique<Handler>(routes_);
    Start({handler_.get()});
  }
  std::string File() const { return dir_.Join("features-overrides.json"); }
  std::string Overrides() const {
    std::ifstream in(File());
    // The empty braces make the end-of-stream iterator; a file that is not there reads as no text,
    // not as an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order of these members matters. They are destroyed in reverse, so the handler goes first,
  // then the wrapper, then the manager it refers to, and last the directory with the overrides
  // file.
  platform::testing::TempDir dir_;
  std::unique_ptr<corehost::features::Manager> manager_;
  std::shared_ptr<managerRoutes> routes_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(FeatureRoutes, TheVMReadsTheFlagsButChangesAndStreamsAreForTheHost) {
  CheckAccess({{"GET", "/features", "", 200, 200}, {"POST", "/features", "{}", 200, 403}});
  // The second argument is true for a call from the VM, which is refused.
  EXPECT_EQ(StreamStatus("/features/events", false), 200);
  EXPECT_EQ(StreamStatus("/features/events", true), 403);
}

// Only records that name a flag and differ from it in some member become overrides; the
// answer is always the whole map after the change.
TEST_F(FeatureRoutes, APostSetsOverridesForChangedFlagsOnly) {
  auto current = Curl("GET", "/features").Json();
  // Copies of the served records, so a case differs from the current flag only in the member it
  // changes.
  base::json::Any idle = current["IdleBalloon"];
  base::json::Any relabelled = current["DesktopTerminal"];
  relabelled["label"] = "Another label";
  struct Case {
    std::string name;
    base::json::Any body;
    int setCalls;
  } cases[] = {
      {"empty", base::json::Any::object(), 0},
      {"unknown names only", {{"NoSuchFlag", {{"enabled", true}, {"name", "NoSuchFlag"}}}}, 0},
      {"equal in every member", {{"IdleBalloon", idle}}, 0},
      {"differs only in its label", {{"DesktopTerminal", relabelled}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter adds up over requests, so it starts from zero for each case.
    routes_->setCalls = 0;
    auto a = Curl("POST", "/features", c.body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json().size(), current.size());
    EXPECT_EQ(routes_->setCalls, c.setCalls);
  }

  // Two members now differ from the current record, so it is stored; the checks follow it through
  // the reply, the overrides file and the typed client.
  idle["enabled"] = true;
  idle["variant"] = "b";
  auto a = Curl("POST", "/features", base::json::Any{{"IdleBalloon", idle}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.Json()["IdleBalloon"]["enabled"].get<bool>());
  EXPECT_EQ(a.Json()["IdleBalloon"]["valueSource"], "override");
  EXPECT_EQ(a.Json()["IdleBalloon"]["variant"], "b");
  EXPECT_NE(Overrides().find("\"IdleBalloon\""), std::string::npos) << Overrides();
  auto client = Client();
  auto listed = client->GetFeatures(base::Context::Background());
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ((*listed)["IdleBalloon"].ValueSource, "override");
}

TEST_F(FeatureRoutes, ABodyThatIsNotAMapOfFlagsIs400) {
  for (const std::string body : {"[]", R"("IdleBalloon")", R"({"IdleBalloon":1})", "{"}) {
    auto a = Curl("POST", "/features", body);
    EXPECT_EQ(a.status, 400) << body << ": " << a.body;
  }
  // Decoding fails before UpdateFeatures runs, so the manager is not asked to set anything.
  EXPECT_EQ(routes_->setCalls, 0);
}

}  // namespace
}  // namespace norvak::corehost::handlers::features
