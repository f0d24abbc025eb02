#include "common/cmd/corehost/internal/otelmgr/otelmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>

#include "cli/command/defaultcontext.h"
#include "cli/context/store/store.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::otelmgr {
namespace {

namespace store = cli::context::store;

class fakeSettings final : public component::Settings<otelmanagerSettings> {
 public:
  explicit fakeSettings(bool consent) { current.AnalyticsEnabled = consent; }
  void EndNotify() override {}
  otelmanagerSettings Get() override {
    std::lock_guard g(mu);
    return current;
  }
  otelmanagerSettings GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<otelmanagerSettings>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<otelmanagerSettings> cb) override {
    std::lock_guard g(mu);
    callback = std::move(cb);
    registered.notify_all();
  }
  // Until the manager has registered its callback.
  bool WaitRegistered() {
    std::unique_lock l(mu);
    return registered.wait_for(l, std::chrono::seconds(20), [this] { return callback != nullptr; });
  }
  // What the settings framework does on a change: the callback on the updating thread.
  void Change(bool consent) {
    otelmanagerSettings old, now;
    component::ChangeCallback<otelmanagerSettings> cb;
    {
      std::lock_guard g(mu);
      old = current;
      current.AnalyticsEnabled = consent;
      now = current;
      cb = callback;
    }
    if (cb) cb(old, now);
  }

 private:
  std::mutex mu;
  std::condition_variable registered;
  otelmanagerSettings current;
  component::ChangeCallback<otelmanagerSettings> callback;
};

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/otelmgr-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The "otel" entry names the socket under the data folder.
    paths::Init(paths::ModeHost);
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    ::unsetenv("DEVHOME");
    contexts = store::New(dir + "/contexts", cli::command::DefaultContextStoreConfig());
    cli::command::NorvakContext nc;
    nc.Description = "desktop";
    ASSERT_FALSE(contexts->CreateOrUpdate(
        {"desktop-linux", std::make_shared<store::Typed<cli::command::NorvakContext>>(nc), {}}));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A manager whose collector records each run's options and serves until its context ends.
  std::shared_ptr<Manager> make(bool consent, SystemTelemetryConfig sys = {}) {
    settings = std::make_shared<fakeSettings>(consent);
    ManagerDeps d;
    d.settings = settings;
    d.systemTelemetryConfig = std::move(sys);
    d.contextStore = contexts;
    d.userAnalyticsSocket = dir + "/run/userAnalyticsOtlpHttp.sock";
    d.systemTelemetrySocket = dir + "/run/systemTelemetryOtlpHttp.sock";
    d.startCollector = [this](const base::Context& ctx, const collector::Options& o,
                              std::function<void(base::Error)> stopped) {
      // The URIs first: a test that has the run finds them waiting.
      (void)uris.TrySend(o.ConfigURIs);
      runs.Send(o.ListenerSockets).IgnoreError();
      base::AfterFuncOfContext(ctx, [stopped] { stopped({}); });
    };
    return std::make_shared<Manager>(std::move(d));
  }
  collector::ListenerSockets nextRun() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto got = runs.Recv(ctx);
    cancel();
    if (!got) ADD_FAILURE() << "no collector run within 20 s";
    return got.value_or(collector::ListenerSockets{});
  }
  bool hasOtel() {
    auto meta = contexts->GetMetadata("desktop-linux");
    auto* nc = store::As<cli::command::NorvakContext>(meta->Metadata);
    return nc && nc->AdditionalFields && nc->AdditionalFields->contains("otel");
  }
  // The callback on its own thread, bounded: a hand-off nobody takes would hang the test.
  void changeWithin(bool consent, std::chrono::seconds limit) {
    ASSERT_TRUE(settings->WaitRegistered()) << "the manager never registered its callback";
    auto done = std::async(std::launch::async, [this, consent] { settings->Change(consent); });
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the consent change still waits after " << limit.count() << " s";
      std::abort();
    }
  }

  std::string dir;
  std::shared_ptr<store::Store> contexts;
  std::shared_ptr<fakeSettings> settings;
  base::Channel<collector::ListenerSockets> runs{16};
  base::Channel<std::vector<std::string>> uris{16};
};

TEST_F(ManagerTest, ConsentStartsAndStopsTheUserAnalyticsHalfAndKeepsTheContextEntryInStep) {
  auto m = make(false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return m->Run(ctx); });
  // Nothing runs while off; the first change is taken once the loop waits.
  changeWithin(true, std::chrono::seconds(20));
  EXPECT_TRUE(hasOtel());
  auto on = nextRun();
  EXPECT_EQ(on.UserAnalytics, dir + "/run/userAnalyticsOtlpHttp.sock");
  EXPECT_EQ(uris.TryRecv(), (std::vector<std::string>{
                                "embed:user_analytics_otelcol.yaml", "embed:compose_team_otelcol.yaml",
                                "embed:translume_otelcol.yaml", "embed:core_build_team_otelcol.yaml",
                                "embed:cadenza_team_otelcol.yaml", "embed:runtime_team_otelcol.yaml"}));
  EXPECT_EQ(on.SystemTelemetry, "");
  changeWithin(false, std::chrono::seconds(20));
  EXPECT_FALSE(hasOtel());
  EXPECT_FALSE(exists(on.UserAnalytics)) << "the socket file goes with the collector";
  cancel();
  EXPECT_FALSE(run.get());
}

TEST_F(ManagerTest, ConsentWithdrawnWhileSystemTelemetryRunsRestartsWithOnlyTheSystemHalf) {
  auto m = make(true, {true, "http://127.0.0.1:1/"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A stale socket from an earlier process is cleared before the collector starts.
  std::filesystem::create_directories(dir + "/run");
  std::ofstream(dir + "/run/systemTelemetryOtlpHttp.sock") << "stale";
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return m->Run(ctx); });
  auto both = nextRun();
  EXPECT_FALSE(both.UserAnalytics.empty());
  EXPECT_FALSE(both.SystemTelemetry.empty());
  EXPECT_FALSE(exists(both.SystemTelemetry));
  changeWithin(false, std::chrono::seconds(20));
  auto system = nextRun();
  EXPECT_TRUE(system.UserAnalytics.empty());
  EXPECT_EQ(system.SystemTelemetry, both.SystemTelemetry);
  cancel();
  EXPECT_FALSE(run.get());
}

TEST_F(ManagerTest, QuickConsentChangesEachRestartTheCollectorAndNoneWaitsForever) {
  auto m = make(false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return m->Run(ctx); });
  // Each withdrawal stops a run on the pool while the next change comes in.
  for (int i = 0; i < 20; ++i) {
    changeWithin(true, std::chrono::seconds(20));
    EXPECT_FALSE(nextRun().UserAnalytics.empty()) << i;
    changeWithin(false, std::chrono::seconds(20));
  }
  cancel();
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(runs.TryRecv()) << "a run that no change asked for";
}

TEST_F(ManagerTest, AConsentChangeAfterRunHasReturnedUpdatesTheContextWithoutWaiting) {
  auto m = make(false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(m->Run(ctx));
  changeWithin(true, std::chrono::seconds(10));
  EXPECT_TRUE(hasOtel());
  changeWithin(false, std::chrono::seconds(10));
  EXPECT_FALSE(hasOtel());
}

TEST_F(ManagerTest, SystemTelemetryWithoutAnUploadEndpointEndsRunAndLeavesNoSocket) {
  auto m = make(true, {true, ""});
  base::Error err = m->Run(base::Context::Background());
  EXPECT_EQ(err.Message(), "system telemetry OTLP upload endpoint is required");
  EXPECT_FALSE(exists(dir + "/run/userAnalyticsOtlpHttp.sock"));
  EXPECT_FALSE(exists(dir + "/run/systemTelemetryOtlpHttp.sock"));
}

TEST_F(ManagerTest, AMissingDesktopContextIsWarnedAboutAndTheCollectorRestartsAllTheSame) {
  ASSERT_FALSE(contexts->Remove("desktop-linux"));
  auto m = make(false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return m->Run(ctx); });
  changeWithin(true, std::chrono::seconds(20));
  EXPECT_FALSE(nextRun().UserAnalytics.empty());
  cancel();
  EXPECT_FALSE(run.get());
}

}  // namespace
}  // namespace norvak::corehost::otelmgr
