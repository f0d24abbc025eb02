/*
 * Runs Manager with a real vwo::Client against an HTTP server on loopback, so the checks see the
 * paths, queries and bodies actually sent. Consent, feature flag and service failure are switches
 * that a test flips between calls. The fixture builds server, client and manager anew for each
 * test, so the variant cache starts empty and the request counts start at zero. ParseFeature is
 * tested directly, without the server.
 */
#include "common/cmd/corehost/internal/experiments/experiments.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::corehost::experiments {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

class flags : public features::Query {
 public:
  // Other names read as off, so the tests for an open gate also pin the flag's exact name.
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override {
    return name == "VWOIntegration" && vwo.load();
  }
  std::atomic<bool> vwo = true;
};

// The experiments service on loopback: variants by path, events recorded; a test may make the
// service fail.
class ExperimentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = httpclient::httptest::Server::Start([this](const RecordedRequest& r) -> Reply {
      if (failing_) return {503, {}, "{\"message\":\"down\"}"};
      if (r.Method == "GET" && r.Target.starts_with("/experiments/")) {
        // Three kinds of variable: "layout" is a document sent as text, "title" is a string that
        // merely looks like one, and "n" is a plain number. Only the first may be parsed.
        return {200, {{"Content-Type", "application/json"}},
                R"({"isEnabled":true,"variables":[{"key":"layout","type":"json","value":"{\"columns\":2}"},)"
                R"({"key":"title","type":"string","value":"{\"not\":\"parsed\"}"},{"key":"n","type":"integer","value":3}]})"};
      }
      if (r.Method == "POST" && r.Target.starts_with("/track/")) return {200, {}, ""};
      return {404, {}, ""};
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = std::move(*s);
    // The settings callback reads analytics_ at each call, so a test can change the consent after
    // the manager is built.
    manager_ = std::make_unique<Manager>([this] { return experiments::settings{analytics_.load()}; }, flags_,
                                         std::make_shared<vwo::Client>(service_->URL()), [] { return "uid-1"; });
  }

  std::vector<RecordedRequest> Requests() const { return service_->Requests(); }

  // The switches are declared before service_ and manager_ and so destroyed after them; the
  // callbacks of both read them through this.
  std::atomic<bool> analytics_ = true;
  std::atomic<bool> failing_ = false;
  std::shared_ptr<flags> flags_ = std::make_shared<flags>();
  std::unique_ptr<httpclient::httptest::Server> service_;
  std::unique_ptr<Manager> manager_;
  base::Context ctx_;
};

TEST_F(ExperimentsTest, AClosedGateAnswersNotEnabledAndSendsNothing) {
  // One condition is closed at a time, which shows that either alone shuts the gate.
  for (auto [analytics, vwo] : {std::pair{false, true}, {true, false}}) {
    analytics_ = analytics;
    flags_->vwo = vwo;
    auto e = manager_->GetExperiment(ctx_, "onboarding");
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->Enabled);
    EXPECT_EQ(*base::json::Marshal(*e), R"({"enabled":false,"variables":null})");
    EXPECT_FALSE(manager_->TrackExperiment(ctx_, {"seen", {}}));
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ExperimentsTest, VariantsAreAskedOncePerUserAndJsonVariablesAreDocuments) {
  auto e = manager_->GetExperiment(ctx_, "onboarding");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Enabled);
  EXPECT_EQ((*e->Variables)["layout"], base::json::Any::parse(R"({"columns":2})"));
  EXPECT_EQ((*e->Variables)["title"], "{\"not\":\"parsed\"}");
  EXPECT_EQ((*e->Variables)["n"], 3);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].Target, "/experiments/onboarding?email=&userID=uid-1") << "signed out: an empty email";
  // Same name, user and attributes: the client's cache answers and the count stays at one.
  manager_->GetExperiment(ctx_, "onboarding").IgnoreError();
  EXPECT_EQ(Requests().size(), 1u);

  backend::registry::NorvakHubInfo info;
  info.Email = "rowan@example.com";
  manager_->UpdateLoginInfo(ctx_, info);
  manager_->GetExperiment(ctx_, "onboarding").IgnoreError();
  // The login changed the email attribute and with it the cache key, hence a second request.
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Requests()[1].Target, "/experiments/onboarding?email=rowan%40example.com&userID=uid-1");
}

TEST_F(ExperimentsTest, TrackedEventsCarryTheUserAndTheEmailOnlyWhenSignedIn) {
  ASSERT_FALSE(manager_->TrackExperiment(ctx_, {"seen", {}}));
  backend::registry::NorvakHubInfo info;
  info.Email = "rowan@example.com";
  manager_->UpdateLoginInfo(ctx_, info);
  ASSERT_FALSE(manager_->TrackExperiment(ctx_, {"clicked", {{"button", "ok"}}}));
  auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Target, "/track/seen");
  EXPECT_EQ(r[0].Header.Get("Content-Type"), "application/json");
  // Signed out, the body has no "email" key at all, whereas the variant query sends an empty one.
  EXPECT_EQ(base::json::Any::parse(r[0].Body), base::json::Any::parse(R"({"userID":"uid-1"})"));
  EXPECT_EQ(base::json::Any::parse(r[1].Body),
            base::json::Any::parse(R"({"button":"ok","email":"rowan@example.com","userID":"uid-1"})"));
}

TEST_F(ExperimentsTest, AFailingServiceReadsAsNotEnabledAndIsAskedAgain) {
  failing_ = true;
  auto e = manager_->GetExperiment(ctx_, "onboarding");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->Enabled);
  EXPECT_FALSE(e->Variables.has_value());
  EXPECT_FALSE(manager_->TrackExperiment(ctx_, {"seen", {}})) << "a lost event is only logged";
  failing_ = false;
  e = manager_->GetExperiment(ctx_, "onboarding");
  EXPECT_TRUE(e->Enabled);
  // The failed variant, the failed event and the repeated variant make three: a failure is not
  // cached.
  EXPECT_EQ(Requests().size(), 3u);
}

// An array in place of the object and a string in place of the boolean are both refused, while a
// missing "variables" leaves the list empty.
TEST(VwoParse, AnAnswerThatIsNotTheDocumentFails) {
  EXPECT_FALSE(vwo::ParseFeature("[1]").ok());
  EXPECT_FALSE(vwo::ParseFeature(R"({"isEnabled":"yes"})").ok());
  auto f = vwo::ParseFeature(R"({"isEnabled":true})");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Variables.empty());
}

}  // namespace
}  // namespace norvak::corehost::experiments
