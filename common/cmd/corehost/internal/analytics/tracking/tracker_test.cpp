/*
 * Drives the tracker with a recording transport, a real gate and a write cache in a temporary
 * folder. Tests make a tracker with New, initialize it, track events, and then compare what the
 * client received with what stayed in the cache. The send task runs alongside the test, so results
 * are read after Await or Shutdown. The version, engine and endpoint helpers are checked from
 * tables.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/cmd/corehost/internal/analytics/tracking/tracker_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::tracking {
namespace {

using Any = base::json::Any;

using testing::fixedVersions;
using testing::recordingClient;

class TrackerTest : public ::testing::Test {
 protected:
  // Builds a tracker on the fixture's own gate settings, cache and client, so a test can look into
  // them after Shutdown. The lambdas capture the fixture, which must outlive the tracker.
  std::unique_ptr<Tracker> New(optout::settings gate = {.AnalyticsEnabled = true}, BackendOptions options = {}) {
    gate_ = gate;
    TrackerDeps deps;
    deps.session_id = "run-1";
    deps.versions = &versions_;
    deps.gate = optout::NewOptOutTierValidation({[this] { return gate_; }, [this](auto cb) { gate_cb_ = cb; }});
    deps.features = &manager_;
    deps.options = options;
    deps.settings_file = dir_.Join("settings-store.json");
    deps.cache = cache_;
    deps.transports = [this](const base::Context&, const std::string&, std::shared_ptr<writecache::Cache>,
                             features::Manager&) -> base::Result<std::shared_ptr<trackingClient>> {
      return std::shared_ptr<trackingClient>(client_);
    };
    return std::make_unique<Tracker>(std::move(deps));
  }

  // Declared first: the cache and the manager below build their file paths from it.
  platform::testing::TempDir dir_;
  std::shared_ptr<writecache::cache> cache_ = std::make_shared<writecache::cache>(dir_.Join("wc.dat"), "run-1");
  fixedVersions versions_{"1.22.3"};
  features::Manager manager_{dir_.Join("features-overrides.json"), [] { return false; }};
  optout::settings gate_;
  std::function<void(const optout::settings&, const optout::settings&)> gate_cb_;
  std::shared_ptr<recordingClient> client_ = std::make_shared<recordingClient>();
};

TEST_F(TrackerTest, CatalogueEventsCarryTheCommonContextAndTheirOwnFields) {
  // Written before any event is tracked, because the engine is read from this file for each one.
  // The temporary stream closes the file at the end of the statement.
  std::ofstream(dir_.Join("settings-store.json")) << R"({"wslEngineEnabled":true})";
  auto t = New();
  t->TrackEvent(data::DailyHeartbeat{});  // before Initialize: neither cached nor sent
  EXPECT_TRUE(cache_->StoredEntries().empty());
  ASSERT_FALSE(t->Initialize(base::Context()));
  data::DailyHeartbeat hb;
  hb.EventsSentCount = 4;
  t->TrackEvent(hb);
  auto got = client_->Await(1);
  // The event name is the record's type name with its first letter in lower case.
  EXPECT_EQ(got[0].name, "dailyHeartbeat");
  auto& p = got[0].properties;
  EXPECT_EQ(p["app major version"], 1);
  EXPECT_EQ(p["app version name"], "1.22.3");
  EXPECT_EQ(p["build number"], "123");
  EXPECT_EQ(p["engine"], "linux/wsl2");
  EXPECT_EQ(p["os"], "windows");
  EXPECT_EQ(p["sessionId"], "run-1");
  EXPECT_EQ(p["eventsSentCount"], 4);
  EXPECT_TRUE(p["timestamp"].is_string());
  auto& c = got[0].context;
  EXPECT_EQ(c["direct"], true);
  // No system_info is given, yet the OS version and language keys are there with default values
  // and are part of the thirteen.
  EXPECT_EQ(c.size(), 14u);  // "direct" and the thirteen common keys
  t->Shutdown();
  EXPECT_TRUE(client_->closed);
}

TEST_F(TrackerTest, LegacyTrackKeepsTheCallersNameAndValues) {
  auto t = New();
  ASSERT_FALSE(t->Initialize(base::Context()));
  // A lower-case change would show in the name, and both properties given here clash with ones the
  // tracker fills in itself; the caller's win in the properties only.
  t->Track("SomeName", {{"timestamp", "2026-01-01T00:00:00Z"}, {"sessionId", "other"}});
  auto got = client_->Await(1);
  EXPECT_EQ(got[0].name, "SomeName");
  EXPECT_EQ(got[0].properties["timestamp"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(got[0].properties["sessionId"], "other");
  EXPECT_EQ(got[0].context["sessionId"], "run-1");
  t->Shutdown();
}

TEST_F(TrackerTest, OptedOutEventsAreNotEvenCached) {
  auto t = New({.AnalyticsEnabled = false});
  ASSERT_FALSE(t->Initialize(base::Context()));
  t->Track("x", {});
  // Without consent Track returns before it reaches the cache, although the tracker is
  // initialized.
  EXPECT_TRUE(cache_->StoredEntries().empty());
  t->Shutdown();
}

TEST_F(TrackerTest, EventsHeldForSignInStayCachedWhenShutdownComesFirst) {
  auto t = New({.MustLogIn = true, .AnalyticsEnabled = true});
  ASSERT_FALSE(t->Initialize(base::Context()));
  t->Track("held", {});
  // Consent is given, so the event is accepted and cached; only its sending waits for the sign-in.
  EXPECT_EQ(cache_->StoredEntries().size(), 1u);
  t->Shutdown();  // unlocks the gate; still opted out: dropped from the queue, kept in the cache
  EXPECT_TRUE(client_->events.empty());
  EXPECT_EQ(cache_->StoredEntries().size(), 1u);
}

TEST_F(TrackerTest, CachedEventsOfEarlierRunsAreSentAndCounted) {
  writecache::Entry old{.EventId = "old", .EventUuid = "u-old"};
  old.Properties = {{"sessionId", "run-1"}};
  // Must come before New, since the constructor fills the queue from the cache.
  cache_->Store(old);
  auto t = New();
  ASSERT_FALSE(t->Initialize(base::Context()));
  auto got = client_->Await(1);
  EXPECT_EQ(got[0].id, "u-old");
  EXPECT_EQ(got[0].properties["fromCache"], true);
  data::DailyHeartbeat hb;
  // Await can return before the send task has raised the counters. Shutdown waits for the event to
  // be counted down, which happens after that, so the numbers below are settled.
  t->Shutdown();
  t->CollectHeartbeatData(base::Context(), hb);
  EXPECT_EQ(hb.EventsSentCount, 1);
  EXPECT_EQ(hb.EventsSentFromCache, 1);
  t->CollectHeartbeatData(base::Context(), hb);
  // The first call took the 1 and set the counter back to 0.
  EXPECT_EQ(hb.EventsSentCount, 0);
}

TEST(TrackerHelpersTest, VersionsEnginesAndEndpoints) {
  struct VersionCase {
    std::string text;
    bool ok;
    std::string name;
  } versions[] = {{"1.22.3", true, "1.22.3"},       {"1.22.3.4567", true, "1.22.3"}, {"1.22.3.4.beta", true, "1.22.3"},
                  {"1.x.3", false, ""},             {"", true, "0.0.0"},             {"7", true, "7.0.0"}};
  for (const auto& c : versions) {
    auto r = parseVersion(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(std::get<3>(*r), c.name) << c.text;
    }
  }
  platform::testing::TempDir dir;
  struct EngineCase {
    const char* json;
    std::string want;
  } engines[] = {{R"({"useWindowsContainers":true,"wslEngineEnabled":true})", "windows"},
                 {R"({"wslEngineEnabled":true})", "linux/wsl2"},
                 {R"({})", "linux/hyper-v"},
                 {"not json", "undefined"}};
  for (const auto& c : engines) {
    // Each round overwrites the same file, and the temporary stream has closed it before the next
    // line reads it.
    std::ofstream(dir.Join("s.json"), std::ios::trunc) << c.json;
    EXPECT_EQ(getEngineDescription(dir.Join("s.json")), c.want) << c.json;
  }
  EXPECT_EQ(getEngineDescription(dir.Join("missing.json")), "undefined");
}

TEST_F(TrackerTest, UnattendedModeRedirectsToTheLoopbackPort) {
  struct Case {
    BackendOptions options;
    std::string want;
  } cases[] = {{{true, 0}, "http://127.0.0.1:8084"}, {{true, 9000}, "http://127.0.0.1:9000"}, {{false, 9000}, ""}};
  // The tracker lives until the end of the statement, long enough for the returned reference. It
  // was not initialized, so its destructor has nothing to wait for.
  for (const auto& c : cases) EXPECT_EQ(New({.AnalyticsEnabled = true}, c.options)->Endpoint(), c.want);
}

}  // namespace
}  // namespace norvak::corehost::analytics::tracking
