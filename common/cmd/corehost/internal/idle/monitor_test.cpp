#include "common/cmd/corehost/internal/idle/monitor.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "common/cmd/corehost/internal/idle/fixture_test.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/conn.h"

namespace norvak::corehost::idle {
namespace {

using handlers::idle::ApiCall;

TEST_F(MonitorTest, TheIdleRuleCountsEveryKindOfActivity) {
  struct tc {
    const char* name;
    bool booted;
    std::function<void(Monitor&, idleSettings&)> arrange;
    bool idle;
    std::vector<std::string> reasons;
  };
  const std::vector<tc> cases = {
      {"nothing runs", true, [](Monitor&, idleSettings&) {}, true, {}},
      {"not booted", false, [](Monitor&, idleSettings&) {}, false, {}},
      {"kubernetes", true, [](Monitor&, idleSettings& s) { s.KubernetesEnabled = true; }, false, {}},
      {"windows containers", true, [](Monitor&, idleSettings& s) { s.UseWindowsContainers = true; }, false, {}},
      {"a container", true,
       [](Monitor& m, idleSettings&) { m.containers().Start({}, {}, "c1"); }, false, {"1 container(s)"}},
      {"a service", true, [](Monitor& m, idleSettings&) { m.services().Start({}, {}, "s1"); }, false,
       {"1 service(s)"}},
      {"two calls", true,
       [](Monitor& m, idleSettings&) {
         m.AddAPIInFlight(ApiCall{"POST", "", "/containers/create", "", "cli"});
         m.AddAPIInFlight(ApiCall{"POST", "", "/containers/create", "", "cli"});
       },
       false, {"2 calls to /containers/create from cli"}},
      {"a runtime update", true, [](Monitor& m, idleSettings&) { m.BeforeUpdateWasm(); }, false,
       {"1 calls to wasm from Norvak-Backend"}},
      {"a runtime update done", true,
       [](Monitor& m, idleSettings&) {
         m.BeforeUpdateWasm();
         m.AfterUpdateWasm();
       },
       true, {}},
      {"a cacheable call", true,
       [](Monitor& m, idleSettings&) { m.AddAPIInFlight(ApiCall{"GET", "", "/v1.43/containers/json", "all=1", "ui"}); },
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->s = {};
    start();
    if (c.booted) boot();
    settings->Change([&](idleSettings& s) { c.arrange(*monitor, s); });
    auto st = status();
    EXPECT_EQ(st.Idle, c.idle);
    EXPECT_EQ(st.BusyReason, c.reasons);
    TearDown();
  }
}

// A status read while the settings are being changed, by code that counts activity under the
// change (as the table above does), waits for the settings without holding the activity.
TEST_F(MonitorTest, AStatusReadDuringASettingsChangeHoldsNothingTheChangeNeeds) {
  start();
  boot();
  std::unique_ptr<base::Task> reader;
  settings->Change([&](idleSettings&) {
    const int before = settings->readers.load();
    reader = std::make_unique<base::Task>("status reader", [&] { status(); });
    waitFor([&] { return settings->readers.load() > before; }, "the status read to wait for the settings");
    monitor->AddAPIInFlight(ApiCall{"POST", "", "/containers/create", "", "cli"});
  });
  reader->Join();
  EXPECT_EQ(status().BusyReason, std::vector<std::string>{"1 calls to /containers/create from cli"});
}

TEST_F(MonitorTest, AnIdleVMPausesAndAnyCallTheCacheCannotAnswerResumesIt) {
  start();
  boot();
  waitReduced();
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"pause"});
  auto st = status();
  EXPECT_TRUE(st.VmPaused);
  EXPECT_FALSE(st.VmRunning);
  EXPECT_EQ(dispatcher->states(), (std::vector<std::string>{"running", "paused"}));

  // Reads come from the cache and do not count as activity.
  memoryWriter w;
  auto list = newRequest("GET", "/v1.41/containers/json");
  ASSERT_TRUE(cache->Lookup(w, list));
  EXPECT_EQ(w.text(), "[]");
  ASSERT_FALSE(monitor->ApiCallStart(ApiCall{"GET", "", "/v1.41/containers/json", "", "cli"}));
  EXPECT_TRUE(status().ApisInFlight.empty());

  ASSERT_FALSE(monitor->ApiCallStart(ApiCall{"POST", "", "/v1.41/containers/create", "", "cli"}));
  waitFor([&] { return !status().Reduced; }, "the VM to resume");
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"unpause"});
  memoryWriter after;
  EXPECT_FALSE(cache->Lookup(after, list)) << "the cache answers only while the VM is reduced";
  EXPECT_EQ(dispatcher->states().back(), "running");
  ASSERT_FALSE(monitor->DelAPIInFlight(ApiCall{"POST", "", "/v1.41/containers/create", "", "cli"}));
  // Idle again: a full new time-out, then a new pause.
  waitReduced();
  EXPECT_EQ(pause->count("pause"), 1);
}

// Calls wake the check only where they can change the state (the first starts or the last ends
// while nothing else keeps the engine busy): whichever of them ends last, and whether a
// container ran beside them, the VM pauses once nothing is in flight or running, and not before.
TEST_F(MonitorTest, CallsKeepTheVMAwakeUntilTheLastOfThemEndsWhateverRunsBeside) {
  start();
  boot();
  waitReduced();
  const ApiCall create{"POST", "", "/v1.41/containers/create", "", "cli"};
  const ApiCall start{"POST", "", "/v1.41/containers/x/start", "", "ui"};
  ASSERT_FALSE(monitor->ApiCallStart(create));
  waitFor([&] { return !status().Reduced; }, "the VM to resume");
  ASSERT_FALSE(monitor->ApiCallStart(start));
  ASSERT_FALSE(monitor->ApiCallStart(create));
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  EXPECT_FALSE(status().Idle);
  EXPECT_EQ(status().BusyReason, std::vector<std::string>{"1 calls to /v1.41/containers/x/start from ui"});
  ASSERT_FALSE(monitor->DelAPIInFlight(start));
  waitReduced();
  EXPECT_EQ(pause->count("pause"), 2);

  // Calls that start and end while a container runs leave the state to the container: once it
  // stops, the VM pauses; and a call still in flight then keeps it awake until it ends.
  monitor->containers().Start({}, {}, "c1");
  waitFor([&] { return !status().Reduced; }, "the VM to resume for the container");
  ASSERT_FALSE(monitor->ApiCallStart(create));
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  monitor->containers().Stop({}, {}, "c1");
  waitReduced();
  EXPECT_EQ(pause->count("pause"), 3);
  monitor->containers().Start({}, {}, "c2");
  waitFor([&] { return !status().Reduced; }, "the VM to resume for the second container");
  ASSERT_FALSE(monitor->ApiCallStart(create));
  monitor->containers().Stop({}, {}, "c2");
  EXPECT_FALSE(status().Idle);
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  waitReduced();
  EXPECT_EQ(pause->count("pause"), 4);
}

TEST_F(MonitorTest, WithoutWSL2TheEngineIsStoppedAndStartedAgain) {
  settings->s.WslEngineEnabled = false;
  start();
  boot();
  waitReduced();
  EXPECT_EQ(engines->taken(), std::vector<std::string>{"stop"});
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"shutdown on"});
  EXPECT_TRUE(status().VmStopped);
  EXPECT_EQ(dispatcher->states(), (std::vector<std::string>{"running", "shutdown"}));
  ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::seconds(60), "dial/run/guest-services/x.sock"));
  waitFor([&] { return !status().Reduced; }, "the VM to start");
  EXPECT_EQ(engines->taken(), std::vector<std::string>{"start"});
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"shutdown off"});
  EXPECT_FALSE(status().VmStopped);
}

TEST_F(MonitorTest, AFailedReductionLeavesTheVMRunningAndTheCacheEmpty) {
  struct tc {
    const char* name;
    bool wsl2;
    std::string failing;  // in the pause handler or the engines
  };
  for (const tc& c : {tc{"pause", true, "pause"}, tc{"stop", false, "stop"}}) {
    SCOPED_TRACE(c.name);
    settings->s.WslEngineEnabled = c.wsl2;
    pause->fail("pause", "frozen cgroup busy");
    engines->fail("stop", "engine busy");
    start();
    boot();
    waitFor([&] { return pause->count("pause") + engines->count("stop") == 1; }, "the reduction to be tried");
    waitFor([&] { return dispatcher->states().size() == 3; }, "the running state to be published again");
    EXPECT_EQ(dispatcher->states().back(), "running");
    auto st = status();
    EXPECT_FALSE(st.Reduced);
    EXPECT_FALSE(st.VmPaused || st.VmStopped);
    memoryWriter w;
    EXPECT_FALSE(cache->Lookup(w, newRequest("HEAD", "/_ping")));
    TearDown();
    pause->taken();
    engines->taken();
    dispatcher->idleStates.clear();
  }
}

// The pause froze the engine with the VM: a restart thaws it first, and clears the cache.
TEST_F(MonitorTest, ARestartWhilePausedThawsTheVMAndClearsTheCache) {
  start();
  boot();
  waitReduced();
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"pause"});
  ASSERT_FALSE(monitor->Restart(base::Context::Background()));
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"unpause"});
  EXPECT_EQ(engines->taken(), std::vector<std::string>{"restart"});
  auto st = status();
  EXPECT_FALSE(st.Reduced);
  EXPECT_FALSE(st.VmPaused);
  memoryWriter w;
  EXPECT_FALSE(cache->Lookup(w, newRequest("GET", "/v1.43/containers/json", "all=1")))
      << "answers recorded before the restart are stale";
  EXPECT_EQ(dispatcher->states().back(), "running");
}

// With the VM stopped for idleness, a client's event stream is held open without the engine;
// a start or restart through the monitor must hand it back to the engine, as a wake-up does.
TEST_F(MonitorTest, AStartOrRestartWhileStoppedForwardsTheHeldEventStreamsAgain) {
  struct tc {
    const char* name;
    std::function<base::Error(Monitor&)> action;
    std::string taken;
  };
  const std::vector<tc> cases = {
      {"start", [](Monitor& m) { return m.Start(base::Context::Background()); }, "start"},
      {"restart", [](Monitor& m) { return m.Restart(base::Context::Background()); }, "restart"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    settings->s.WslEngineEnabled = false;
    settings->s.AutoPauseTimeoutSeconds = 1;
    heldEngine events;
    start();
    proxy::Handler front = monitor->InitCache([&](proxy::ResponseWriter& w, proxy::Request& r) {
      if (isEventStream(r.Method, r.Path)) events.serve(w, r);
      else engineAnswers(w, r);
    })([](proxy::ResponseWriter& w, proxy::Request&) { w.WriteHeader(502); });
    boot();
    waitReduced();
    ASSERT_EQ(engines->taken(), std::vector<std::string>{"stop"});
    // No second reduction may follow the action while the stream is checked.
    settings->Change([](idleSettings& s) { s.AutoPauseTimeoutSeconds = 3600; });

    memoryWriter w;
    auto [streamCtx, endStream] = base::WithCancel(base::Context::Background());
    proxy::Request r = newRequest("GET", "/v1.43/events");
    r.Ctx = streamCtx;
    base::Task client("events client", [&] { front(w, r); });
    waitFor([&] { return w.code() == 200; }, "the held stream to open");
    EXPECT_EQ(events.forwarded(), 0u);

    ASSERT_FALSE(c.action(*monitor));
    EXPECT_EQ(engines->taken(), std::vector<std::string>{c.taken});
    waitFor([&] { return w.text().find("start") != std::string::npos; }, "the engine's event on the held stream");
    EXPECT_EQ(events.forwarded(), 1u);
    memoryWriter cached;
    EXPECT_FALSE(cache->Lookup(cached, newRequest("GET", "/v1.43/containers/json", "all=1")))
        << "answers recorded before the " << c.name << " are stale";
    endStream();
    client.Join();
    TearDown();
  }
}

TEST_F(MonitorTest, WithTheTimerOffOrTheSaverOffNothingIsReduced) {
  struct tc {
    const char* name;
    int64_t timeout;
    bool saver;
    bool idle;
  };
  for (const tc& c : {tc{"timer off", 0, true, true}, tc{"saver off", 1, false, true}}) {
    SCOPED_TRACE(c.name);
    settings->s.AutoPauseTimeoutSeconds = c.timeout;
    settings->s.UseResourceSaver = c.saver;
    start();
    boot();
    // A timed activity that ends soon makes the check run again after it.
    ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::milliseconds(1500), "probe"));
    waitFor([&] { return status().TimedActivities.empty(); }, "the probe to end");
    EXPECT_EQ(status().Idle, c.idle);
    EXPECT_FALSE(status().Reduced);
    EXPECT_EQ(pause->count("pause"), 0);
    TearDown();
  }
}

// The volume browser's proxy asks the monitor first: while the VM is reduced its list of volumes
// is answered from what the service itself said before the reduction; a browse is not.
TEST_F(MonitorTest, TheVolumeContentsHookAnswersTheServicesRecordedListWhileReduced) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvak-idle-vc-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string sock = dir + "/volume-contents.sock";
  {
    namespace httptest = httpclient::httptest;
    auto service = httptest::Server::Start(
        [](const httptest::RecordedRequest& r) {
          if (r.Method != "GET" || r.Target != "/volumes") return httptest::Reply{404, {}, ""};
          return httptest::Reply{200, {{"Content-Type", "application/json"}}, "{ \"volumes\": [ {\"name\": \"browsed\"} ] }"};
        },
        {.unix_path = sock});
    ASSERT_TRUE(service.ok()) << service.error().Message();
    start();
    auto hook = monitor->InitCacheForVolumeContents(
        "/run/guest-services/volume-contents.sock",
        [sock](const base::Context& ctx, const std::string&) { return platform::DialUnix(ctx, sock); });
    auto asked = [](const std::string& path, const std::string& query = "") {
      auto r = newRequest("GET", path, query);
      r.Host = apicache::kVMServicesHost;
      return r;
    };
    memoryWriter running;
    auto list = asked("/volumes");
    EXPECT_FALSE(hook(running, list)) << "nothing is answered from a recording while the VM runs";

    boot();
    waitReduced();
    memoryWriter w;
    ASSERT_TRUE(hook(w, list));
    EXPECT_EQ(w.text(), R"({"volumes":[{"name":"browsed"}]})");
    memoryWriter browse;
    auto contents = asked("/volume-contents", "volume=browsed&directory=/");
    EXPECT_FALSE(hook(browse, contents));
    EXPECT_EQ((*service)->Requests().size(), 1u) << "the recording asked the service once";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(MonitorTest, CallsAndTimedActivitiesAreCountedUntilTheyEnd) {
  start();
  ApiCall create{"POST", "h", "/containers/create", "name=x", "cli/1"};
  ASSERT_FALSE(monitor->ApiCallStart(create));
  ASSERT_FALSE(monitor->ApiCallStart(create));
  EXPECT_EQ(status().ApisInFlight, (std::map<std::string, int64_t>{{"/containers/create from cli/1", 2}}));
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  EXPECT_EQ(status().ApisInFlight.at("/containers/create from cli/1"), 1);
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  ASSERT_FALSE(monitor->DelAPIInFlight(create));  // a surplus stop changes nothing
  EXPECT_TRUE(status().ApisInFlight.empty());

  ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::hours(1), "long"));
  ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::hours(1), "short"));
  // Reported again, an activity ends at its latest end: the replaced timer removes nothing.
  ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::milliseconds(50), "short"));
  waitFor([&] { return status().TimedActivities.size() == 1; }, "the short activity to end");
  EXPECT_TRUE(status().TimedActivities.contains("long"));
  EXPECT_GT(status().TimedActivities.at("long"), std::chrono::nanoseconds(std::chrono::minutes(59)).count());
  monitor->BeforeHeartbeat({});
  EXPECT_EQ(status().ApisInFlight, (std::map<std::string, int64_t>{{"heartbeat from Norvak-Backend", 1}}));
  monitor->AfterHeartbeat({});
  EXPECT_TRUE(status().ApisInFlight.empty());
}

}  // namespace
}  // namespace norvak::corehost::idle
