#include "common/cmd/corehost/internal/cloud/manager.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::cloud {
namespace {

using logger::testing::CapturedLog;
using ::testing::HasSubstr;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One feature whose changes the test sends.
class testBroadcaster : public features::Broadcaster {
 public:
  explicit testBroadcaster(bool initial) : initial_(initial) {}
  std::pair<features::FeatureFlagValue, std::shared_ptr<base::Channel<features::FeatureChangeEvent>>> Register(
      const base::Context&, const std::string& id, const features::FeatureName&) override {
    ids.Send(id).IgnoreError();
    return {{initial_, ""}, changes};
  }
  void Set(const std::string& name, bool on) { ASSERT_FALSE(changes->Send({name, {on, ""}})); }
  std::shared_ptr<base::Channel<features::FeatureChangeEvent>> changes =
      std::make_shared<base::Channel<features::FeatureChangeEvent>>();
  base::Channel<std::string> ids{8};

 private:
  bool initial_;
};

// A plug-in whose "daemon run" records its start and sleeps until "daemon stop" ends it;
// stop says how that stop command behaves: "ok", "fail" (exit 1) or "stay" (exit 0, the
// daemon goes on).
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.env().Set("HOME", folders_.root() + "/home");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    (void)CapturedLog::Get().Take();
    dir_ = folders_.root() + "/plugin";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::ifstream runs(dir_ + "/runs");
    for (pid_t p; runs >> p;) ::kill(p, SIGKILL);
  }

  std::string plugin(const std::string& stop) {
    const std::string path = dir_ + "/norvak-cloud";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "d='" << dir_ << "'\n"
                        << "if [ \"$1 $2\" = 'daemon run' ]; then echo $$ >> \"$d/runs\"; echo $$ > \"$d/pid\";"
                        << " env > \"$d/env\"; exec sleep 1000; fi\n"
                        << "if [ \"$1 $2\" = 'daemon stop' ]; then echo stop >> \"$d/stops\";"
                        << (stop == "fail" ? " exit 1;" : stop == "stay" ? " exit 0;" : " kill $(cat \"$d/pid\"); exit 0;")
                        << " fi\nexit 2\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<pid_t> runs() {
    std::vector<pid_t> out;
    std::ifstream in(dir_ + "/runs");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Stops and waits for the daemon's end within limit, so that a stop that hangs fails the test.
  void stopWithin(StopFunc& stop, base::Duration limit) {
    auto done = std::make_shared<base::Channel<bool>>(1);
    stop([done] { (void)done->TrySend(true); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    const bool ended = done->Recv(ctx).has_value();
    cancel();
    if (!ended) {
      for (pid_t p : runs()) ::kill(p, SIGKILL);
      (void)done->Recv();
    }
    EXPECT_TRUE(ended) << "the stop did not end within " << base::Sprintf("%v", limit);
  }

  platform::testing::ScopedFolders folders_;
  std::string dir_;
};

TEST_F(ManagerTest, StartsTheDaemonWithItsEnvironmentAndRecordsIt) {
  const std::string path = plugin("ok");
  daemonManager m(CloudDaemon(), [&](const std::string& name) -> base::Result<std::string> {
    EXPECT_EQ(name, "cloud");
    return path;
  });
  auto stop = m.startDaemon(base::Context::Background());
  ASSERT_TRUE(stop.ok()) << stop.error().Message();
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(m.Pid(), runs()[0]);
  const std::string record = readAll(paths::TasksDir() + "/" + std::to_string(m.Pid()) + ".json");
  EXPECT_THAT(record, HasSubstr(path));
  stopWithin(*stop, std::chrono::seconds(20));
  EXPECT_THAT(readAll(dir_ + "/env"), HasSubstr("CLOUD_LOG_FILENAME=cloud-daemon.log"));
  EXPECT_EQ(readAll(dir_ + "/stops"), "stop\n");
  EXPECT_EQ(m.Pid(), 0);
  bool told = false;
  (*stop)([&] { told = true; });  // a second call stops nothing and is told at once
  EXPECT_TRUE(told);
  EXPECT_EQ(readAll(dir_ + "/stops"), "stop\n");
}

// However the stop command goes, the daemon has ended when the stop returns: a daemon whose
// stop fails is killed, and so is one whose stop succeeds but which stays.
TEST_F(ManagerTest, AStopAlwaysEndsTheDaemon) {
  for (const std::string how : {"fail", "stay"}) {
    std::filesystem::remove(dir_ + "/runs");
    const std::string path = plugin(how);
    daemonManager m(CloudDaemon(), [&](const std::string&) -> base::Result<std::string> { return path; },
                    {std::chrono::seconds(10), std::chrono::milliseconds(300)});
    auto stop = m.startDaemon(base::Context::Background());
    ASSERT_TRUE(stop.ok());
    const pid_t pid = m.Pid();
    (void)CapturedLog::Get().Take();
    stopWithin(*stop, std::chrono::seconds(20));
    EXPECT_NE(::kill(pid, 0), 0) << how << ": the daemon still runs";
    auto lines = CapturedLog::Get().Take();
    const std::string text = ::testing::PrintToString(lines);
    EXPECT_THAT(text, HasSubstr(how == "fail" ? "failed to stop NorvakCloud daemon gracefully" : "killing it")) << how;
    EXPECT_THAT(text, HasSubstr("NorvakCloud daemon did not terminate cleanly on shutdown")) << how;
  }
}

// A daemon that stays after its stop command is waited for by the event loop until its limit.
TEST_F(ManagerTest, ADaemonAwaitedAfterItsStopHoldsNoThread) {
  const std::string path = plugin("stay");
  daemonManager m(CloudDaemon(), [&](const std::string&) -> base::Result<std::string> { return path; },
                  {std::chrono::seconds(10), std::chrono::seconds(3)});
  auto stop = m.startDaemon(base::Context::Background());
  ASSERT_TRUE(stop.ok());
  std::atomic<bool> ended{false};
  (*stop)([&] { ended = true; });
  ASSERT_TRUE(testmain::WaitUntil([] { return !CapturedLog::Get().Matching("waiting for NorvakCloud daemon to terminate").empty(); }));
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"cloud daemon"}).empty(); }, std::chrono::seconds(2)));
  EXPECT_FALSE(ended.load()) << "the limit has not passed yet";
  EXPECT_TRUE(testmain::WaitUntil([&] { return ended.load(); }));
}

TEST_F(ManagerTest, TheFlagRegulatesTheDaemon) {
  const std::string path = plugin("ok");
  // The first two look-ups find nothing; the plug-in is installed after them.
  std::atomic<int> lookups = 0;
  daemonManager m(CloudDaemon(), [&](const std::string&) -> base::Result<std::string> {
    if (++lookups <= 2) return base::Error::New("not found");
    return path;
  });
  testBroadcaster b(/*initial=*/true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<bool> ended(1);
  auto regulator = regulateClientDaemon(ctx, b, m, "NorvakCloud", [&] { (void)ended.TrySend(true); });
  EXPECT_EQ(b.ids.Recv(), "CloudManager-NorvakCloud");
  // Missing at start: a warning, nothing runs; turning it on again does not look again. Every
  // change the regulator took is handled, in order, and a start waits for the stop before it.
  b.Set("NorvakCloud", true);
  b.Set("NorvakCloud", false);
  b.Set("NorvakCloud", true);  // looks again, still missing
  b.Set("NorvakCloud", false);
  b.Set("NorvakCloud", true);  // now it starts
  b.Set("NorvakCloud", true);  // on twice: one daemon
  b.Set("NorvakCloud", false);
  b.Set("NorvakCloud", false);  // off while none runs: nothing
  b.Set("NorvakCloud", true);
  cancel();
  EXPECT_TRUE(ended.Recv().has_value());
  regulator.reset();
  EXPECT_EQ(lookups, 4);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(readAll(dir_ + "/stops"), "stop\nstop\n") << "the one stopped by the flag and the one at the end";
  const std::string text = ::testing::PrintToString(CapturedLog::Get().Take());
  EXPECT_THAT(text, HasSubstr("Cloud plugin not installed, cannot launch"));
}

// A remote-engine context in use at any moment since the last heartbeat counts once; nothing
// waits on a thread for the changes, which the watcher hands on.
TEST(CadenzaContexts, TheHeartbeatCountsARemoteContextSeenSinceTheLastOne) {
  std::function<void(const std::string&)> changed;
  int follows = 0;
  cadenzaContexts contexts(
      [&](std::function<void(const std::string&)> fn) {
        ++follows;
        changed = std::move(fn);
        return clicontext::ContextFollow();
      },
      [](const std::string& name) -> base::Result<std::string> {
        if (name == "broken") return base::Error::New("the contexts folder went away");
        return name == "remote" ? std::string("cadenza.norvak.com") : std::string();
      });
  contexts.Start();
  ASSERT_EQ(follows, 1);
  auto beat = [&] {
    analytics::data::DailyHeartbeat h;
    contexts.CollectHeartbeatData(base::Context::Background(), h);
    return h.HasEnabledCadenzaCloudEngine;
  };
  EXPECT_FALSE(beat());
  changed("remote");
  changed("broken");  // a kind that cannot be read is no remote context
  changed("default");
  EXPECT_TRUE(beat()) << "used since the last heartbeat";
  EXPECT_FALSE(beat());
  changed("remote");
  EXPECT_TRUE(beat());
  EXPECT_TRUE(beat()) << "still active";
  contexts.Stop();
}

TEST(SelectEnvironment, TheVariableWinsOnlyWithAnExactName) {
  platform::testing::ScopedEnv env;
  struct Case {
    const char* variable;
    bool stage;
    const char* want;
  } cases[] = {{"", false, "prod"}, {"", true, "stage"},   {"dev", true, "dev"},
               {"Dev", true, "stage"}, {"qa", false, "prod"}, {"prod", true, "prod"}};
  for (const auto& c : cases) {
    env.Set("CADENZA_ENVIRONMENT", c.variable);
    SelectEnvironment(c.stage);
    EXPECT_EQ(CurrentEnvironment(), c.want) << c.variable << " " << c.stage;
    EXPECT_STREQ(std::getenv("ENVIRONMENT"), c.want);
    EXPECT_STREQ(std::getenv("CADENZA_ENVIRONMENT"), c.want);
  }
}

}  // namespace
}  // namespace norvak::corehost::cloud
