/*
 * Drives the engine routes end to end: requests go through a running server, by curl or by the
 * typed client, into a real Handler over fake engines, fake feature flags and settings held by a
 * test loader. The fake engines write down each call as text, so a test can compare both the
 * arguments and the order. Settings changes are checked by reading them back, and file deletions
 * in a temporary home folder. State carries over between the requests of one test, so the order of
 * table rows matters.
 */
#include "common/cmd/corehost/internal/handlers/engine/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::engine {
namespace {

using JSON = base::json::Any;

// The home folder of the whole test program: the paths package reads it once.
class homeFolder : public ::testing::Environment {
 public:
  // Runs before the first test, so DEVHOME is in place before a handler looks up a path. The
  // process id keeps test programs that run at the same time in separate folders.
  void SetUp() override {
    dir = "/tmp/norvak-engine-home-" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/.norvak");
    setenv("DEVHOME", dir.c_str(), 1);
  }
  // Removes the whole tree, including configuration files a failed test left behind.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};
// GoogleTest owns and deletes the environment; this pointer only lets tests reach dir. Registering
// it in a static initialiser puts it in place before the tests are run.
homeFolder* home = static_cast<homeFolder*>(::testing::AddGlobalTestEnvironment(new homeFolder));

// Records every lifecycle call in order; failures are injected by call name.
class recordingEngines : public EngineProxy {
 public:
  // The parameters follow the engines interface, with wsl2 second. Each value is written with its
  // label, so a swapped pair of bools shows up in the recorded text.
  base::Error CleanupEngine(const base::Context&, bool hyperv, bool wsl2, bool windowsContainers) override {
    return record(base::Sprintf("cleanup hyperv=%v wsl2=%v windows=%v", hyperv, wsl2, windowsContainers));
  }
  base::Error DeleteDisk(const base::Context&) override { return record("delete-disk"); }
  base::Error Restart(const base::Context&) override { return record("restart"); }
  // An injected failure returns before the callback, so no cleanup is recorded after it. Otherwise
  // the callback runs at once and its error becomes the result.
  base::Error RestartWithCallback(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& callback) override {
    if (base::Error err = record("restart-with-callback")) return err;
    return callback(ctx);
  }
  base::Error Start(const base::Context&) override { return record("start"); }
  std::string State() override { return "running"; }
  base::Error Stop(const base::Context&) override { return record("stop"); }
  base::Error SwitchEngine(const base::Context&, const std::string& mode) override {
    return record("switch " + mode);
  }

  // Notes the call before deciding whether it fails, so failed calls are seen too. The name is the
  // text up to the first space: "cleanup hyperv=true wsl2=false windows=true" fails when failing
  // holds "cleanup". Without a space find gives npos and substr keeps the whole text.
  base::Error record(const std::string& call) {
    calls.Add(call);
    std::string name = call.substr(0, call.find(' '));
    if (failing.count(name)) return base::Errorf("%s failed", name);
    return {};
  }
  // Hands over the calls since the last time it was asked; the table tests rely on this to see
  // only the calls of their own row.
  std::vector<std::string> taken() { return calls.Taken(); }
  testing::Recorder calls;
  std::set<std::string> failing;
};

// A feature is on only if its name is in the set, so a fresh object has them all off.
class flags : public features::Query {
 public:
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override { return on.count(name) > 0; }
  std::set<std::string> on;
};

// Wires a Handler to the fakes for each test. Fakes are held by shared pointer both here and in
// the handler, so a test can change failing, on or openErr between two requests and the next
// request sees it.
class EngineRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // The starting Linux configuration has to be in the loader before a request reads it; tests
    // use {"experimental":false} as their known first state.
    loader->Provide({{"linuxNorvakdConfiguration", JSON::parse(R"({"experimental":false})")}});
    factory = component::NewFactory(loader);
    // Stands in for the user interface: it notes the page with its first argument and returns
    // openErr as it is at that moment. at(0) throws if the handler ever passes no argument.
    handler = NewHandler(
        [this](const std::string& page, const std::vector<std::string>& args) {
          opened.Add(page + " " + args.at(0));
          return openErr;
        },
        engines, featureFlags, factory);
    Start({handler.get()}, "engine-routes");
  }
  // Makes a new view from the factory, so the value comes from the stored settings and not from
  // anything the handler keeps.
  containerddefaults::Settings containerd() {
    return component::NewSettings<containerddefaults::Settings>(factory)->Get();
  }

  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<recordingEngines> engines = std::make_shared<recordingEngines>();
  std::shared_ptr<flags> featureFlags = std::make_shared<flags>();
  testing::Recorder opened;
  base::Error openErr;
  std::shared_ptr<Handler> handler;
};

TEST_F(EngineRoutes, ReadsAdmitAnyCallerAndChangesOnlyHostCallers) {
  // The two numbers are the expected status for a host caller and for another caller. Reads expect
  // 200 twice; every change expects 200 and 403.
  CheckAccess({
      {"GET", "/engine/daemon.json", "", 200, 200},
      {"GET", "/engine/windows/daemon.json", "", 200, 200},
      {"POST", "/engine/daemon.json", R"({"debug":true})", 200, 403},
      {"POST", "/engine/daemon.json/update", R"({"debug":true})", 200, 403},
      {"DELETE", "/engine/daemon.json", "", 200, 403},
      {"POST", "/engine/windows/daemon.json/update", R"({"a":1})", 200, 403},
      {"POST", "/engine/windows/daemon.json", R"({"a":1})", 200, 403},
      {"DELETE", "/engine/windows/daemon.json", "", 200, 403},
      {"POST", "/engine/start", "", 200, 403},
      {"POST", "/engine/stop", "", 200, 403},
      {"POST", "/engine/restart", "{}", 200, 403},
      {"POST", "/engine/switch", R"({"mode":"linux"})", 200, 403},
      {"POST", "/engine/cleanup", R"({"wsl2":true})", 200, 403},
      {"DELETE", "/engine/disk", "", 200, 403},
  });
  // Each lifecycle route ran once, for the host caller only.
  EXPECT_EQ(engines->taken(),
            (std::vector<std::string>{"start", "stop", "restart", "switch linux", "restart-with-callback",
                                      "cleanup hyperv=false wsl2=true windows=false", "delete-disk"}));
  // The restart body was {}, which leaves openContainerView false, so no page may have been
  // opened.
  EXPECT_TRUE(opened.Taken().empty());
}

// The rows form one sequence: each answer builds on what the rows before it stored. The update of
// "log-opts" with "max-file" shows the shallow merge, as "max-size" is gone afterwards.
TEST_F(EngineRoutes, DaemonConfigurationIsSetMergedAndReadBack) {
  struct Case {
    std::string method, target, body, answer;
  } cases[] = {
      {"GET", "/engine/daemon.json", "", R"({"experimental":false})"},
      {"POST", "/engine/daemon.json/update", R"({"debug":true})", R"({"debug":true,"experimental":false})"},
      // A nested object replaces the member whole.
      {"POST", "/engine/daemon.json/update", R"({"log-opts":{"max-size":"1m"}})",
       R"({"debug":true,"experimental":false,"log-opts":{"max-size":"1m"}})"},
      {"POST", "/engine/daemon.json/update", R"({"log-opts":{"max-file":"2"}})",
       R"({"debug":true,"experimental":false,"log-opts":{"max-file":"2"}})"},
      {"POST", "/engine/daemon.json", R"({"builder":{"gc":{"enabled":true}}})", R"({"builder":{"gc":{"enabled":true}}})"},
      {"GET", "/engine/daemon.json", "", R"({"builder":{"gc":{"enabled":true}}})"},
      {"POST", "/engine/windows/daemon.json", R"({"x":1})", R"({"x":1})"},
      {"POST", "/engine/windows/daemon.json/update", R"({"y":[1,2]})", R"({"x":1,"y":[1,2]})"},
      {"GET", "/engine/windows/daemon.json", "", R"({"x":1,"y":[1,2]})"},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.target << ": " << a.body;
    // Compares parsed values, so key order and spacing in the answer do not matter.
    EXPECT_EQ(a.Json(), JSON::parse(c.answer)) << c.method << " " << c.target << " " << c.body;
  }
  // The client continues from the state the table left: Linux holds "builder", Windows holds "x"
  // and "y".
  auto client = Client();
  auto ctx = base::Context::Background();
  EXPECT_EQ(client->UpdateDaemonConfiguration(ctx, {{"debug", JSON(false)}}).value().at("debug"), JSON(false));
  EXPECT_EQ(client->GetWindowsDaemonConfiguration(ctx).value().at("x"), JSON(1));
  // Setting an empty configuration clears "x" and "y", which the last update of this test depends
  // on.
  EXPECT_EQ(client->SetWindowsDaemonConfiguration(ctx, {}).value().size(), 0u);
  EXPECT_EQ(client->SetDaemonConfiguration(ctx, {{"a", JSON("b")}}).value().size(), 1u);
  EXPECT_EQ(client->GetDaemonConfiguration(ctx).value().at("a"), JSON("b"));
  // One key, not three: "z" is merged into the configuration emptied above.
  EXPECT_EQ(client->UpdateWindowsDaemonConfiguration(ctx, {{"z", JSON(true)}}).value().size(), 1u);
}

// Both files exist at the start, so removing the wrong one, or both, would be noticed. An error
// converts to true when it is set, so EXPECT_FALSE on a client call means that it succeeded.
TEST_F(EngineRoutes, DeletingAConfigurationFileRemovesOnlyThatFile) {
  const std::string linux = home->dir + "/.norvak/daemon.json", windows = home->dir + "/.norvak/windows-daemon.json";
  std::ofstream(linux) << "{}";
  std::ofstream(windows) << "{}";
  EXPECT_EQ(Curl("DELETE", "/engine/daemon.json").status, 200);
  EXPECT_FALSE(std::filesystem::exists(linux));
  EXPECT_TRUE(std::filesystem::exists(windows));
  auto client = Client();
  EXPECT_FALSE(client->DeleteWindowsDaemonConfiguration(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(windows));
  // Already gone: still 200.
  EXPECT_FALSE(client->DeleteWindowsDaemonConfiguration(base::Context::Background()));
  EXPECT_FALSE(client->DeleteDaemonConfiguration(base::Context::Background()));
}

// Checks that body fields arrive at the right parameter. A body of {} for the switch route gives
// an empty mode, recorded as "switch " with its trailing space.
TEST_F(EngineRoutes, LifecycleRoutesPassTheirRequest) {
  struct Case {
    std::string target, body;
    std::vector<std::string> calls, opened;
  } cases[] = {
      {"/engine/switch", "{}", {"switch "}, {}},
      {"/engine/switch", R"({"mode":"windows"})", {"switch windows"}, {}},
      {"/engine/restart", "{}", {"restart"}, {}},
      {"/engine/restart", R"({"openContainerView":true})", {"restart"}, {"dashboard --reason=restart-vm"}},
      {"/engine/cleanup", R"({"hyperv":true,"windowsContainers":true})",
       {"restart-with-callback", "cleanup hyperv=true wsl2=false windows=true"}, {}},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.target << ": " << a.body;
    EXPECT_EQ(engines->taken(), c.calls) << c.body;
    EXPECT_EQ(opened.Taken(), c.opened) << c.body;
  }
  auto client = Client();
  auto ctx = base::Context::Background();
  EXPECT_FALSE(client->StartEngine(ctx));
  EXPECT_FALSE(client->StopEngine(ctx));
  EXPECT_FALSE(client->RestartEngine(ctx, {false}));
  EXPECT_FALSE(client->SwitchEngine(ctx, {"linux"}));
  // The initialiser follows the request's order of hyperv, windowsContainers, wsl2, so the last
  // true has to come out as wsl2=true.
  EXPECT_FALSE(client->CleanupEngine(ctx, {false, false, true}));
  EXPECT_FALSE(client->ResetDisk(ctx));
  // Six client calls leave seven records, because the cleanup is recorded once for the restart and
  // once for its callback.
  EXPECT_EQ(engines->taken(), (std::vector<std::string>{"start", "stop", "restart", "switch linux",
                                                        "restart-with-callback",
                                                        "cleanup hyperv=false wsl2=true windows=false", "delete-disk"}));
}

// Covers injected failures, which answer 500 with the error text, and bodies of the wrong shape,
// which answer 400 before an operation runs.
TEST_F(EngineRoutes, FailuresAndBadBodiesAnswerTheirStatus) {
  struct Case {
    std::string method, target, body;
    std::set<std::string> failing;
    base::Error openErr;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/engine/start", "", {"start"}, {}, 500, "start failed"},
      {"POST", "/engine/cleanup", "{}", {"cleanup"}, {}, 500, "cleanup failed"},
      // The engine restarted, but the dashboard did not open.
      {"POST", "/engine/restart", R"({"openContainerView":true})", {}, base::Error::New("no UI"), 500, "no UI"},
      {"POST", "/engine/restart", R"({"openContainerView":true})", {"restart"}, base::Error::New("no UI"), 500,
       "no UI\nrestart failed"},
      {"POST", "/engine/switch", R"({"mode":1})", {}, {}, 400, ""},
      {"POST", "/engine/restart", "[", {}, {}, 400, ""},
      {"POST", "/engine/cleanup", R"({"wsl2":"yes"})", {}, {}, 400, ""},
      {"POST", "/engine/daemon.json", R"(["not","an","object"])", {}, {}, 400, ""},
      {"POST", "/engine/daemon.json/update", "{", {}, {}, 400, ""},
  };
  // Taken before the bad requests, to be compared with the state after them.
  const JSON windowsBefore = Curl("GET", "/engine/windows/daemon.json").Json();
  for (const auto& c : cases) {
    // Both are set anew for each row, so a failure injected for one row does not leak into the
    // next.
    engines->failing = c.failing;
    openErr = c.openErr;
    auto a = Curl(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << ": " << a.body;
    // An empty message means that only the status is checked, as in the rows with a bad body.
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
  }
  // No bad body reached the engines or the settings.
  EXPECT_EQ(Curl("GET", "/engine/daemon.json").Json(), JSON::parse(R"({"experimental":false})"));
  EXPECT_EQ(Curl("GET", "/engine/windows/daemon.json").Json(), windowsBefore);
}

// Tests the choice first as a plain function, then through the route. A store that was off and has
// no recorded time is turned on by afterReset, while byDefault alone leaves it off. A store
// already on stays on and keeps its time of 1000, and one that is off with a recorded time stays
// off even with afterReset.
TEST_F(EngineRoutes, DiskResetChoosesTheImageStore) {
  struct Case {
    bool byDefault, afterReset;
    containerddefaults::Settings before;
    bool use;
    std::string snapshotter;
    bool stamped;  // LastContainerdSnapshotterEnable is now
    std::optional<int64_t> kept;
  } cases[] = {
      {false, true, {false, "", std::nullopt}, true, "overlayfs", true, std::nullopt},
      {false, false, {false, "", std::nullopt}, false, "", false, std::nullopt},
      {true, false, {false, "", std::nullopt}, false, "", false, std::nullopt},
      {false, false, {true, "stargz", 1000}, true, "overlayfs", false, 1000},
      {false, true, {false, "", 1000}, false, "", false, 1000},
  };
  auto unixNow = [] { return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count(); };
  for (const auto& c : cases) {
    // The clock is read before and after the call, so the stamp can be checked as lying between
    // the two without a fixed clock.
    const int64_t before = unixNow();
    auto got = PurgeDefaults(c.before, c.byDefault, c.afterReset);
    const int64_t after = unixNow();
    EXPECT_EQ(got.UseContainerdSnapshotter, c.use);
    EXPECT_EQ(got.DefaultSnapshotter, c.snapshotter);
    if (c.stamped) {
      // Has to stop the test here, as the next lines dereference the optional.
      ASSERT_TRUE(got.LastContainerdSnapshotterEnable);
      EXPECT_GE(*got.LastContainerdSnapshotterEnable, before);
      EXPECT_LE(*got.LastContainerdSnapshotterEnable, after);
    } else {
      EXPECT_EQ(got.LastContainerdSnapshotterEnable, c.kept);
    }
  }
  // Same inputs as the first row, now coming from the feature flags and the stored settings.
  featureFlags->on = {"ContainerdEnableAfterReset"};
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  ASSERT_EQ(Curl("DELETE", "/engine/disk").status, 200);
  auto stored = containerd();
  EXPECT_TRUE(stored.UseContainerdSnapshotter);
  EXPECT_EQ(stored.DefaultSnapshotter, "overlayfs");
  ASSERT_TRUE(stored.LastContainerdSnapshotterEnable);
  EXPECT_GE(*stored.LastContainerdSnapshotterEnable, start);
  // The reset asks the engines for the deletion alone, with no separate stop or restart.
  EXPECT_EQ(engines->taken(), std::vector<std::string>{"delete-disk"});
}

}  // namespace
}  // namespace norvak::corehost::handlers::engine
