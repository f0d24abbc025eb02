/*
 * Runs the analytics handler against a real cache, client and heartbeat, with a recording tracker
 * at the end of the chain, so that assertions can read the events handed over for sending. The
 * fixture serves the handler and registers it as a heartbeat collector; tests then post usage,
 * trigger a send and wait for the recorded events. Two tests build a handler of their own: one
 * without collaborators, to race kill reports against collection, and one with a container
 * tracker, to follow redaction.
 */
#include "common/cmd/corehost/internal/handlers/analytics/analytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "common/cmd/corehost/internal/analytics/tracking/tracker_testing.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers::analytics {
namespace {

namespace ca = corehost::analytics;

// The routes over a real cache, client and tracker recording what it is handed.
class AnalyticsRoutes : public testing::RouteTest {
 protected:
  // The order matters: the client takes the tracker, the heartbeat and the cache, the handler
  // takes the client, and Start comes last so that requests meet a finished handler. Registering
  // the handler as a collector is what brings its kill count into the events hb_ builds.
  void SetUp() override {
    RouteTest::SetUp();
    ASSERT_FALSE(rec_.tracker_->Initialize(base::Context::Background()));
    ca::ClientDeps d;
    d.settings = settings_;
    d.tracker = rec_.tracker_;
    d.heartbeat = &hb_;
    d.dataCache = cache_;
    client_ = ca::NewClient(std::move(d));
    handler_ = std::make_shared<Handler>(rec_.tracker_, client_, cache_);
    hb_.RegisterCollector("analyticsHandler", handler_);
    Start({handler_.get()}, "analytics");
  }
  void TearDown() override {
    rec_.tracker_->Shutdown();
    RouteTest::TearDown();
  }

  // Fixed settings with analytics switched on. They never change, so there is no notification
  // channel and OnChanges drops its callback.
  class enabled : public component::Settings<ca::Settings> {
   public:
    void EndNotify() override {}
    ca::Settings Get() override { return {.AnalyticsEnabled = true}; }
    ca::Settings GetDefaults() override { return {}; }
    std::shared_ptr<base::Channel<ca::Settings>> Notify() override { return nullptr; }
    void OnChanges(component::ChangeCallback<ca::Settings>) override {}
  };

  platform::testing::ScopedFolders folders_;  // the user-ID file is the test's own
  ca::tracking::testing::RecordingTracker rec_;
  std::shared_ptr<enabled> settings_ = std::make_shared<enabled>();
  // The client gets a bare pointer to this. Members are destroyed in reverse order, so its place
  // before client_ keeps it alive until the fixture has let go of the client.
  ca::heartbeat::heartbeat hb_;
  std::shared_ptr<ca::data::cache::dataCache> cache_ = std::make_shared<ca::data::cache::dataCache>(nullptr);
  std::shared_ptr<ca::analytics> client_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(AnalyticsRoutes, EveryRouteAdmitsTheVMAndBadBodiesAreRefused) {
  // The rows ending in 400 carry bodies that are not JSON or have the wrong type somewhere, such
  // as text for a count or a list in place of an object.
  CheckAccess({{"POST", "/analytics/track", R"({"event":"e"})"},
               {"POST", "/usage", R"({"command":"ContainerStartCliLinux"})"},
               {"POST", "/usage/send-cli"},
               {"POST", "/usage/shellgate", R"({"flag":"-v"})"},
               {"POST", "/usage/send-shellgate"},
               {"POST", "/usage/image", R"({"image":"alpine","labels":{"a":"b"},"mounts":[{"type":"bind"}]})"},
               {"GET", "/uuid"},
               {"POST", "/analytics/track", "{", 400, 400},
               {"POST", "/usage", R"({"count":"many"})", 400, 400},
               {"POST", "/usage/shellgate", "[1]", 400, 400},
               {"POST", "/usage/image", R"({"binds":"not a list"})", 400, 400}});
  // The accepted /usage row names no source, so it goes to the proxy counters and does not show up
  // here.
  EXPECT_TRUE(cache_->GetCliUsage().empty()) << "a refused body records nothing";
}

TEST_F(AnalyticsRoutes, OutOfMemoryKillsAreCountedInExactlyOneHeartbeat) {
  auto c = Client();
  for (int64_t want : {1, 2, 3}) {
    auto got = c->IncreaseOOMKills(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // Building the heartbeat collects from the handler, which swaps its count of 3 for 0; the next
  // report therefore answers 1.
  auto hb = hb_.Event(base::Context::Background());
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->OomKills, 3u);
  auto next = c->IncreaseOOMKills(base::Context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 1);
}

// Kills reported while heartbeats collect are each counted in exactly one heartbeat.
TEST(OutOfMemoryKills, NoneIsLostOrCountedTwiceAgainstTheHeartbeatsExchange) {
  Handler h(nullptr, nullptr, nullptr);
  constexpr int kReporters = 4, kEach = 5000;
  std::atomic<bool> done{false};
  uint64_t collected = 0;
  // collected is a plain integer: this thread alone writes it, and the main thread reads it after
  // the join.
  std::thread collector([&] {
    while (!done) {
      ca::data::DailyHeartbeat hb;
      h.CollectHeartbeatData(base::Context::Background(), hb);
      collected += hb.OomKills;
    }
  });
  std::vector<std::thread> reporters;
  for (int i = 0; i < kReporters; ++i) {
    reporters.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) h.IncreaseOOMKills(base::Context::Background());
    });
  }
  for (auto& r : reporters) r.join();
  // done is set once all reporters have finished, and the collector may leave its loop without
  // having seen their last kills. The final collection picks those up, and the two parts add up to
  // 4 * 5000 = 20000.
  done = true;
  collector.join();
  ca::data::DailyHeartbeat last;
  h.CollectHeartbeatData(base::Context::Background(), last);
  EXPECT_EQ(collected + last.OomKills, uint64_t{kReporters} * kEach);
}

TEST_F(AnalyticsRoutes, UsageReportsReachTheCacheAndTheSendsDrainIt) {
  auto c = Client();
  auto ctx = base::Context::Background();
  // Without a source: an engine API counter, into the next heartbeat.
  ASSERT_FALSE(c->IncreaseUsageCount(ctx, {.Command = "ContainerStartCliLinux"}));
  // With one: command-line usage, one entry per status, durations summed.
  ASSERT_FALSE(c->IncreaseUsageCount(ctx, {.Command = "build", .DurationSecs = 1, .Source = "cli", .Status = "ok"}));
  ASSERT_FALSE(c->IncreaseUsageCount(ctx, {.Command = "build", .DurationSecs = 2, .Source = "cli", .Status = "ok"}));
  ASSERT_FALSE(c->IncreaseUsageCount(ctx, {.Command = "build", .Source = "cli", .Status = "failed"}));
  // One run through the client and one through the route have to merge into a single entry with a
  // count of 2.
  ASSERT_FALSE(c->UpdateNorvakCliUsage(ctx, {.Flag = "--switch"}));
  ASSERT_EQ(Curl("POST", "/usage/shellgate", R"({"flag":"--switch"})").status, 200);
  ASSERT_FALSE(c->SendCliUsage(ctx));
  ASSERT_FALSE(c->SendCliUsage(ctx));  // nothing left to send
  ASSERT_FALSE(c->SendNorvakCliUsage(ctx));
  ASSERT_EQ(Curl("POST", "/usage/send-shellgate").status, 200);
  ASSERT_FALSE(c->SendUsage(ctx));
  // Four events are due: two for command-line usage, one each for ok and failed, one for shellgate
  // and one heartbeat. The repeated sends add none because the first ones emptied the cache.
  auto got = rec_.client_->Await(4);
  ASSERT_EQ(got.size(), 4u);
  // Keyed by status, so the order of the two entries does not matter. ok sums 1 + 2 = 3 seconds,
  // and failed keeps the default of 0.
  std::map<std::string, double> durations;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].name, "dailyCliUsage");
    durations[got[i].properties["status"].get<std::string>()] = got[i].properties["duration_secs"].get<double>();
  }
  EXPECT_EQ(durations, (std::map<std::string, double>{{"failed", 0}, {"ok", 3}}));
  EXPECT_EQ(got[2].name, "dailyVSIntegrationBinaryUsage");
  EXPECT_EQ(got[2].properties["count"], 2);
  EXPECT_EQ(got[3].name, "dailyHeartbeat");
  EXPECT_EQ(got[3].properties["generated_at"], "request");
  EXPECT_EQ(got[3].properties["containerStartCliLinux"], 1);
  EXPECT_FALSE(got[3].properties.contains("containerStopCliLinux")) << "zero counters are left out";
}

TEST_F(AnalyticsRoutes, TrackedEventsAndTheUserIdentifier) {
  auto c = Client();
  ASSERT_FALSE(c->Track(base::Context::Background(), {.Body = {{"n", 1}}, .Event = "opened"}));
  ASSERT_EQ(Curl("POST", "/analytics/track", "").status, 200);  // an empty body: an unnamed event
  auto got = rec_.client_->Await(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "opened");
  EXPECT_EQ(got[0].properties["n"], 1);
  EXPECT_EQ(got[1].name, "");
  auto id = c->GetUserId(base::Context::Background());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, paths::UserID());
  EXPECT_EQ(*c->GetUserId(base::Context::Background()), *id);
}

// A container creation through the route: the image's event goes to the tracker with the
// properties of the catalogue, the redacted settings to the container event tracker, and a
// failed path check sends neither.
TEST_F(AnalyticsRoutes, AContainerCreationIsJudgedRedactedAndHandedOn) {
  namespace images = ca::data::images;
  // Captured by reference in pathsCheck below, so that switching it later makes the filter already
  // installed fail.
  bool pathsFail = false;
  images::ImageUsageFilter::Deps d;
  d.isOptedOut = false;
  d.telemetryEnabled = true;
  d.isHubReachable = [](const base::Context&) { return true; };
  d.getImageMetaData = [](const base::Context&, const std::string&) -> base::Result<images::ImageMetaData> {
    images::ImageMetaData m;
    m.IsHubPublic = true;
    m.Registry = "norvak.io";
    m.Layers = {"sha256:l1"};
    return m;
  };
  d.pathsCheck = [&](const base::Context&, const std::string&,
                     const std::vector<std::string>&) -> base::Result<ca::data::redact::PathsAnswer> {
    if (pathsFail) return base::Error::New("image inspector down");
    return ca::data::redact::PathsAnswer{{"/data", "/"}};
  };
  cache_->SetImageUsageFilter(std::make_shared<images::ImageUsageFilter>(std::move(d)));
  auto containers = ca::data::containers::NewContainerEventTracker([](const ca::data::EventContainerRunV2&) {}, hb_, nullptr);
  // The fixture's handler has no container tracker, so this test builds one that does and calls
  // the method directly.
  auto handler = std::make_shared<Handler>(rec_.tracker_, client_, cache_, containers);
  records::ImageUsage u;
  u.Image = "nginx";
  u.ContainerID = "c1";
  u.Env = {"PASSWORD=hunter2"};
  u.WorkingDir = "/data";
  u.Labels = {{"maintainer", "alice"}};
  ASSERT_FALSE(handler->UpdateImageUsage(base::Context::Background(), u));
  auto sent = rec_.client_->Await(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "eventImageRegistry");
  const auto& meta = sent[0].properties.at("create_container");
  EXPECT_EQ(meta["is_hub_public"], true) << meta.dump();
  EXPECT_EQ(meta["registry"], "norvak.io");
  EXPECT_EQ(meta["layers"], base::json::Any::array({"sha256:l1"}));
  EXPECT_FALSE(base::Contains(meta.dump(), "alice"));
  auto cached = containers->cachedUsage("c1");
  ASSERT_TRUE(cached);
  // The variable's name survives and its value does not. For the working directory, the root that
  // pathsCheck answered for /data remains and the rest is redacted.
  EXPECT_EQ(cached->Env, std::vector<std::string>{"PASSWORD=<redacted>"});
  EXPECT_EQ(cached->WorkingDir, "/<redacted>");

  pathsFail = true;
  u.ContainerID = "c2";
  // The error must come back with its message unchanged, and the count of sent events stays at the
  // 1 from the first creation.
  EXPECT_EQ(handler->UpdateImageUsage(base::Context::Background(), u).Message(), "image inspector down");
  EXPECT_FALSE(containers->cachedUsage("c2"));
  EXPECT_EQ(rec_.client_->Sent().size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::handlers::analytics
