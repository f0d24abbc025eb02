/*
 * Checks how the cache merges, drains and times, by feeding it reports and engine states and
 * reading back its records or what a DailyHeartbeat receives. Each test builds its own cache over
 * a fixedSettings view, so no counts or clocks carry over between tests. The timing checks compare
 * values with zero or with each other and never expect an exact duration.
 */
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvak::corehost::analytics::data::cache {
namespace {

// A settings view of the test's own.
class fixedSettings : public component::Settings<settings> {
 public:
  void EndNotify() override {}
  settings Get() override { return value; }
  settings GetDefaults() override { return {}; }
  // The cache's methods use only Get, so there is no channel to hand out.
  std::shared_ptr<base::Channel<settings>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<settings>) override {}
  settings value;
};

// Gives the concrete type, not Cache, so that a test can reach updateKubernetesState. A call
// without a view makes a fresh one with Kubernetes off.
std::shared_ptr<dataCache> newCache(std::shared_ptr<fixedSettings> view = std::make_shared<fixedSettings>()) {
  return std::make_shared<dataCache>(view);
}

TEST(DataCache, CommandLineReportsAccumulatePerCommandContextSourceAndStatus) {
  auto c = newCache();
  c->UpdateCliUsage({.Command = "build", .Context = "default", .Count = 0, .DurationSecs = 1.5,
                     .InvocationsFromTerminal = 1, .Source = "cli", .Status = "success"});
  // Same four key parts as the report before: the counts become 1 + 3 = 4 and the durations 1.5 +
  // 2 = 3.5.
  c->UpdateCliUsage({.Command = "build", .Context = "default", .Count = 3, .DurationSecs = 2,
                     .InvocationsFromTerminal = 2, .Source = "cli", .Status = "success"});
  c->UpdateCliUsage({.Command = "build", .Context = "default", .Count = 0, .Source = "cli", .Status = "failure"});
  auto got = c->GetCliUsage();
  ASSERT_EQ(got.size(), 2u);
  // Descending order by Status puts "success" at index 0 and "failure" at 1, whatever order the
  // store yields.
  std::sort(got.begin(), got.end(), [](const Usage& a, const Usage& b) { return a.Status > b.Status; });
  EXPECT_EQ(got[0].Status, "success");
  EXPECT_EQ(got[0].Count, 4);
  EXPECT_DOUBLE_EQ(got[0].DurationSecs, 3.5);
  EXPECT_EQ(got[0].InvocationsFromTerminal, 3);
  EXPECT_EQ(got[1].Count, 1);
  EXPECT_TRUE(c->GetCliUsage().empty()) << "a drain empties the store";

  c->UpdateNorvakCliUsage({.Count = 0, .Flag = "--switch", .Status = "ok", .Verbose = false});
  c->UpdateNorvakCliUsage({.Count = 2, .Flag = "--switch", .Status = "ok", .Verbose = false});
  // Verbose is part of the key, so this makes a second record: 1 + 2 = 3 in one and 1 in the
  // other.
  c->UpdateNorvakCliUsage({.Count = 0, .Flag = "--switch", .Status = "ok", .Verbose = true});
  auto binary = c->GetNorvakCliUsage();
  ASSERT_EQ(binary.size(), 2u);
  int64_t total = 0;
  for (const auto& b : binary) total += b.Count;
  EXPECT_EQ(total, 4);
  EXPECT_TRUE(c->GetNorvakCliUsage().empty());
}

TEST(DataCache, ProxyCountersReachOneHeartbeatAndUnknownNamesAreDropped) {
  auto c = newCache();
  c->UpdateProxyUsage({.Command = "ContainerStartCliLinux"});
  c->UpdateProxyUsage({.Command = "ContainerStartCliLinux"});
  c->UpdateProxyUsage({.Command = "RuntimeNvidiaLinux", .Count = 5});
  // Accepted here without complaint; the name is looked up only when a heartbeat is collected.
  c->UpdateProxyUsage({.Command = "NoSuchCounter"});
  // A heartbeat field that is no counter is not one to set.
  c->UpdateProxyUsage({.Command = "EventsSentCount", .Count = 7});
  DailyHeartbeat first;
  c->CollectHeartbeatData(base::Context::Background(), first);
  EXPECT_EQ(first.ContainerStartCliLinux, 2);
  EXPECT_EQ(first.RuntimeNvidiaLinux, 5);
  EXPECT_EQ(first.EventsSentCount, 0);
  EXPECT_GT(first.AppRunningSince, 0);
  DailyHeartbeat second;
  c->CollectHeartbeatData(base::Context::Background(), second);
  EXPECT_EQ(second.ContainerStartCliLinux, 0) << "counters go into one heartbeat only";
}

TEST(DataCache, StartupTimesFollowTheEnginesStates) {
  auto view = std::make_shared<fixedSettings>();
  auto c = newCache(view);
  // Each collection starts from an empty heartbeat, so a value seen in it was written by that
  // call.
  auto collect = [&] {
    DailyHeartbeat hb;
    c->CollectHeartbeatData(base::Context::Background(), hb);
    return hb;
  };
  EXPECT_EQ(collect().TotalAppStartupTime, 0);
  // A first "running" without "starting" measures from the cache's creation.
  c->HandleEvent({.Norvak = "running"}).IgnoreError();
  auto first = collect();
  EXPECT_GT(first.NorvakStartupTime, 0);
  EXPECT_GT(first.TotalAppStartupTime, 0);
  c->HandleEvent({.Norvak = "running"}).IgnoreError();  // repeated: ignored
  EXPECT_EQ(collect().NorvakStartupTime, first.NorvakStartupTime);
  // A restart measures the engine again, but not the application's start.
  c->HandleEvent({.Norvak = "stopping"}).IgnoreError();
  // Resets the engine's clock, so the next "running" is measured from here.
  c->HandleEvent({.Norvak = "starting"}).IgnoreError();
  c->HandleEvent({.Norvak = "running"}).IgnoreError();
  auto restarted = collect();
  EXPECT_NE(restarted.NorvakStartupTime, first.NorvakStartupTime);
  // The restart's clock began after the cache was made, so its time is shorter than the cache's
  // age.
  EXPECT_LT(restarted.NorvakStartupTime, restarted.AppRunningSince);
  EXPECT_EQ(restarted.TotalAppStartupTime, first.TotalAppStartupTime);
}

TEST(DataCache, WithKubernetesTheApplicationIsUpWhenKubernetesRuns) {
  auto view = std::make_shared<fixedSettings>();
  view->value.KubernetesEnabled = true;
  auto c = newCache(view);
  c->HandleEvent({.Norvak = "running"}).IgnoreError();
  DailyHeartbeat engineOnly;
  c->CollectHeartbeatData(base::Context::Background(), engineOnly);
  // The engine alone does not count as the application being up while Kubernetes is enabled.
  EXPECT_EQ(engineOnly.TotalAppStartupTime, 0);
  // Called directly, because HandleEvent passes on only the engine's state.
  c->updateKubernetesState("starting");
  c->updateKubernetesState("running");
  DailyHeartbeat hb;
  c->CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_GT(hb.KubernetesStartupTime, 0);
  EXPECT_GT(hb.TotalAppStartupTime, 0);
}

TEST(DataCache, ItsCollectorIsRegisteredUnderDatacache) {
  heartbeat::heartbeat hb;
  auto c = newCache();
  // The cache must outlive the Event call: its collector holds it weakly and would otherwise add
  // nothing.
  c->RegisterCollector(hb);
  c->UpdateProxyUsage({.Command = "ImagePullCliLinux", .Count = 3});
  auto got = hb.Event(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ImagePullCliLinux, 3);
}

}  // namespace
}  // namespace norvak::corehost::analytics::data::cache
