/*
 * Runs the client against a recording tracker, with settings and host inventory made up in the
 * test, and checks which events arrive, in what order and with what properties. Engine states are
 * pushed through a real dispatcher and reach the client asynchronously, so the tests wait for a
 * number of events instead of looking at once. Where nothing is expected, several tests send a
 * harmless event afterwards as a marker and check that it is the first to arrive.
 */
#include "common/cmd/corehost/internal/analytics/client.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/analytics/tracking/tracker_testing.h"

namespace norvak::corehost::analytics {
namespace {

using tracking::testing::sent;

// The analytics settings of the test's own; the updater writes into the same record.
using Record = analyticssettings::Settings;

// One object serves as both view and updater, so what the client stores shows up in the next Get.
// The mutex is needed because the client updates the record from its tasks while the test reads
// it. The notification methods are inert, as the client calls nothing but Get and Update.
class fixedSettings : public component::Settings<Record>, public component::SettingsUpdater<Record> {
 public:
  void EndNotify() override {}
  Record Get() override {
    std::lock_guard l(m);
    return value;
  }
  Record GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<Record>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<Record>) override {}
  base::Error Store(const std::function<void(Record*)>& edit) override {
    std::lock_guard l(m);
    edit(&value);
    return {};
  }
  std::mutex m;
  Record value;
};

// Plays both inventory sources. Clearing shell makes GetUserShell fail, while the tools and the
// hardware stay available, so a test can see what the client does with the rest.
class fixedAnalyser : public Analyser, public HwAnalyser {
 public:
  base::Result<Shell> GetUserShell() override {
    if (!shell) return base::Error::New("no home folder");
    return *shell;
  }
  std::map<std::string, std::string> GetTools() override { return {{"git", "~/bin/git"}}; }
  data::Hw Hw() override { return {.GPU = {{"Acme", "Render 1"}}, .Processors = {{"Acme", "Core", 8}}, .RAM = "16GB"}; }
  std::optional<Shell> shell = Shell{.RedactedCMD = "bash --login", .Path = "/bin/bash", .Name = "bash"};
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
}

class AnalyticsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Heartbeats need this setting; the tests about disabled analytics and Kubernetes change the
    // record before they create their client.
    settings_->value.AnalyticsEnabled = true;
    ASSERT_FALSE(rec_.tracker_->Initialize(base::Context::Background()));
  }
  void TearDown() override { rec_.tracker_->Shutdown(); }

  // Builds a client with every dependency filled in, except the cache when withCache is false. The
  // shared fakes stay reachable through the fixture, so a test can change or inspect them after
  // the client exists.
  std::shared_ptr<analytics> New(bool withCache = true) {
    ClientDeps d;
    d.settings = settings_;
    d.settingsUpdater = settings_;
    d.tracker = rec_.tracker_;
    d.heartbeat = &hb_;
    if (withCache) d.dataCache = cache_;
    d.eventDispatcher = dispatcher_;
    d.toolsAnalyser = analyser_;
    d.hwAnalyser = analyser_;
    d.unpause = [this](const base::Context&) {
      unpaused_ = true;
      // Fails on purpose after setting the flag, so the shutdown test also covers sending after an
      // unsuccessful unpause.
      return base::Error::New("the VM is gone");
    };
    return NewClient(std::move(d));
  }
  // The names of what was sent once `n` events have arrived (or 30 s have passed).
  std::vector<std::string> names(size_t n) {
    std::vector<std::string> out;
    for (const auto& e : rec_.client_->Await(n)) out.push_back(e.name);
    return out;
  }
  // Pushes an event that carries just an engine state; the client ignores events whose state is
  // empty.
  void engineState(const std::string& state) { dispatcher_->PushEvent({.Norvak = state}).IgnoreError(); }

  tracking::testing::RecordingTracker rec_;
  std::shared_ptr<fixedSettings> settings_ = std::make_shared<fixedSettings>();
  // The client gets this as a plain pointer. Each client is a local of its test and is released
  // before the fixture's members are destroyed.
  heartbeat::heartbeat hb_;
  std::shared_ptr<data::cache::dataCache> cache_ = std::make_shared<data::cache::dataCache>(nullptr);
  std::shared_ptr<events::Dispatcher> dispatcher_ = events::NewDispatcher();
  std::shared_ptr<fixedAnalyser> analyser_ = std::make_shared<fixedAnalyser>();
  std::atomic<bool> unpaused_{false};
};

TEST_F(AnalyticsClient, TheFirstRunningEngineSendsTheStartupEventsOnce) {
  auto a = New();
  // One record of each usage kind is put in the cache first, because the startup sequence sends
  // one event per record and none for an empty cache.
  cache_->UpdateCliUsage({.Command = "run", .Source = "cli", .Status = "ok"});
  cache_->UpdateNorvakCliUsage({.Flag = "--switch"});
  engineState("starting");
  engineState("running");
  // The order is that of sendStartupEvents: the start itself, the heartbeat, the two kinds of
  // usage, then the tools and the hardware. The indexes into got below rely on it.
  std::vector<std::string> want{"eventBackendStarted", "dailyHeartbeat", "dailyCliUsage",
                                "dailyVSIntegrationBinaryUsage", "eventInstalledTools", "eventHw"};
  EXPECT_EQ(names(want.size()), want);
  auto got = rec_.client_->Sent();
  EXPECT_EQ(got[1].properties["generated_at"], "startup");
  EXPECT_EQ(got[4].properties["tools"]["git"], "~/bin/git");
  EXPECT_EQ(got[4].properties["shell"]["cMD"], "bash --login");
  EXPECT_EQ(got[5].properties["gpu"][0]["vendor"], "Acme");
  EXPECT_EQ(got[5].properties["processors"][0]["cores"], 8);
  EXPECT_EQ(got[5].properties["ram"], "16GB");
  // Another engine start in this process sends none of them again.
  engineState("stopped");
  engineState("running");
  a->SendDailyHeartbeat(base::Context::Background());
  // Seven events are awaited: the six of the startup sequence and the heartbeat just requested.
  // Its "request" reason tells it apart from the startup one.
  auto after = names(want.size() + 1);
  ASSERT_EQ(after.size(), want.size() + 1);
  EXPECT_EQ(after.back(), "dailyHeartbeat");
  EXPECT_EQ(rec_.client_->Sent().back().properties["generated_at"], "request");
}

TEST_F(AnalyticsClient, AShellThatCannotBeFoundSendsNeitherInventory) {
  // The hardware could still be read here, yet it must not be sent either, since the client gives
  // up on both inventories when the shell is missing.
  analyser_->shell.reset();
  auto a = New();
  engineState("running");
  // The engine's state reaches the client on the dispatcher's task: the marker is sent once the
  // startup sequence has sent its heartbeat, or it could come first.
  ASSERT_EQ(names(2), (std::vector<std::string>{"eventBackendStarted", "dailyHeartbeat"}));
  a->SendDailyHeartbeat(base::Context::Background());  // a marker after the startup sequence
  auto got = names(3);
  EXPECT_EQ(got, (std::vector<std::string>{"eventBackendStarted", "dailyHeartbeat", "dailyHeartbeat"}));
}

TEST_F(AnalyticsClient, WithKubernetesARunningEngineSendsNoStartupEvents) {
  // Set before the client sees a state, because updateNorvakState reads the settings at the moment
  // a state arrives.
  settings_->value.KubernetesEnabled = true;
  auto a = New();
  engineState("running");
  a->SendDailyHeartbeat(base::Context::Background());
  EXPECT_EQ(names(1), std::vector<std::string>{"dailyHeartbeat"});
}

TEST_F(AnalyticsClient, NoHeartbeatIsAssembledWhileAnalyticsAreOffButUsageStillGoesToTheTracker) {
  settings_->value.AnalyticsEnabled = false;
  // Counts how often a heartbeat is being assembled. An absent event alone would not show whether
  // the collectors had been asked for data.
  struct counting : heartbeat::Collector {
    void CollectHeartbeatData(const base::Context&, data::DailyHeartbeat&) override { ++calls; }
    std::atomic<int> calls{0};
  };
  auto collector = std::make_shared<counting>();
  hb_.RegisterCollector("counting", collector);
  auto a = New();
  a->SendDailyHeartbeat(base::Context::Background());
  a->SendShutdownHeartbeatAndUsage(base::Context::Background());
  // Recorded after the shutdown send, which would otherwise have taken this record already. The
  // event it produces is the marker: a heartbeat sent by either call above would be ahead of it.
  cache_->UpdateCliUsage({.Command = "run", .Source = "cli"});
  a->SendCliUsage();
  EXPECT_EQ(names(1), std::vector<std::string>{"dailyCliUsage"});
  EXPECT_EQ(collector->calls, 0);
}

TEST_F(AnalyticsClient, ACancelledRequestSendsNothing) {
  auto a = New();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the request, so sendDailyHeartbeat returns at its first check.
  cancel();
  a->SendDailyHeartbeat(ctx);
  // The usage sends take no context, so this record goes out as the marker despite the
  // cancellation.
  cache_->UpdateNorvakCliUsage({.Flag = "--marker"});
  a->SendNorvakCliUsage();
  EXPECT_EQ(names(1), std::vector<std::string>{"dailyVSIntegrationBinaryUsage"});
}

TEST_F(AnalyticsClient, AnUpdateIsReportedOnceWithinTenMinutesOfItsInstallation) {
  struct Case {
    std::string name;
    // Seconds between the installation and the engine state. The client's limit is 600, so 540 is
    // reported as an update and 660 is not.
    int64_t installedAgo;
    std::string state;
    std::string event;  // empty: none
  };
  for (const Case& c : std::vector<Case>{{"running 9 minutes after", 540, "running", "eventUpdateSuccess"},
                                         {"running 11 minutes after", 660, "running", ""},
                                         {"failed to start soon after", 60, "failed to start", "eventUpdateFailure"},
                                         {"failed to stop soon after", 60, "failed to stop", "eventUpdateFailure"},
                                         {"stopped soon after", 60, "stopped", ""}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own tracker, dispatcher and settings, so events and install times do not
    // carry over from one case to the next.
    tracking::testing::RecordingTracker rec;
    ASSERT_FALSE(rec.tracker_->Initialize(base::Context::Background()));
    auto dispatcher = events::NewDispatcher();
    auto view = std::make_shared<fixedSettings>();
    view->value.KubernetesEnabled = true;  // no startup events in the way
    view->value.UpdateInstallTime = unixNow() - c.installedAgo;
    // Kept for the comparison at the end: when no event is due, the client must leave the install
    // time exactly as it was.
    int64_t installed = view->value.UpdateInstallTime;
    {
      // There is no heartbeat, cache or inventory source here, which leaves the update event as
      // the one thing this client can send.
      auto a = NewClient({.settings = view, .settingsUpdater = view, .tracker = rec.tracker_,
                          .eventDispatcher = dispatcher});
      dispatcher->PushEvent({.Norvak = c.state}).IgnoreError();
      if (!c.event.empty()) {
        // The wait has to come before the client goes out of scope: its task holds a weak pointer
        // and would send nothing once the client is gone.
        auto got = rec.client_->Await(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.event);
      }
    }  // the client's tasks are joined here
    // A report resets the time to 0, and it does so before the event is sent, so the reset is
    // visible once the event has arrived.
    EXPECT_EQ(view->Get().UpdateInstallTime, c.event.empty() ? installed : 0);
    if (c.event.empty()) {
      EXPECT_TRUE(rec.client_->Sent().empty());
    }
    rec.tracker_->Shutdown();
  }
}

TEST_F(AnalyticsClient, TheShutdownSendWakesTheVMAndEndsWithTheHeartbeat) {
  auto a = New();
  cache_->UpdateCliUsage({.Command = "run", .Source = "cli"});
  a->SendShutdownHeartbeatAndUsage(base::Context::Background());
  EXPECT_TRUE(unpaused_) << "the VM was not asked to unpause";
  // Usage comes before the heartbeat here, the reverse of the startup order. No record of the
  // second usage kind was made, hence two events.
  EXPECT_EQ(names(2), (std::vector<std::string>{"dailyCliUsage", "dailyHeartbeat"}));
  EXPECT_EQ(rec_.client_->Sent().back().properties["generated_at"], "shutdown");
}

TEST_F(AnalyticsClient, WithoutACacheTheUsageSendsDoNothing) {
  // The three calls that follow must cope with the missing cache. The requested heartbeat does not
  // need it and serves as the marker.
  auto a = New(/*withCache=*/false);
  a->SendCliUsage();
  a->SendNorvakCliUsage();
  a->ResetImageUsageCounter();
  a->SendDailyHeartbeat(base::Context::Background());
  EXPECT_EQ(names(1), std::vector<std::string>{"dailyHeartbeat"});
}

TEST_F(AnalyticsClient, ThePeriodicLoopSendsEachPeriodAndStopsWithItsContext) {
  ClientDeps d;
  d.settings = settings_;
  d.tracker = rec_.tracker_;
  d.heartbeat = &hb_;
  d.dataCache = cache_;
  // Replaces the default of 16 hours, so that two periods pass within the test. With no dispatcher
  // set, engine states cannot add events.
  d.heartbeatPeriod = std::chrono::milliseconds(20);
  auto a = NewClient(std::move(d));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  a->StartHeartbeats(ctx);
  auto got = rec_.client_->Await(2);
  ASSERT_GE(got.size(), 2u) << "no two periodic heartbeats within 30 s";
  // The cache holds no usage records, so each event is a heartbeat and has the property read here;
  // at() would throw on an event without it.
  for (const auto& e : got) EXPECT_EQ(e.properties.at("generated_at"), "interval");
  cancel();
}

}  // namespace
}  // namespace norvak::corehost::analytics
