#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent {
namespace {

using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

// A proxy whose runs are scripted: each run signals its start and then ends with the next
// scripted outcome, or when its context ends.
class ScriptedProxy : public wsldistroproxy::DistroProxy {
 public:
  std::string DistroName() const override { return "Ubuntu"; }
  base::Error KillLeaked(const base::Context&) override { return {}; }
  base::Error Run(const base::Context& ctx) override {
    auto wake = base::AfterFunc(ctx, [this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    runs.push_back({kube, isolation, cross});
    cv.notify_all();
    if (notify) notify->TrySend(true);
    cv.wait(l, [&] { return !outcomes.empty() || ctx.IsDone(); });
    l.unlock();
    wake();
    l.lock();
    if (!outcomes.empty()) {
      base::Error e = outcomes.front();
      outcomes.erase(outcomes.begin());
      return e;
    }
    return ctx.Err();
  }
  base::Error SyncDesktopModules(const base::Context&) override { return {}; }
  base::Error UpdateKubeconfig(const base::Context&) override {
    std::lock_guard l(mu);
    kubeconfigFolder = pki;
    return {};
  }
  void WithCrossDistroClientGetter(wsldistroproxy::CrossDistroClientFactory) override {}
  void WithCrossDistroMounts(bool on) override { cross = on; }
  void WithContainerIsolation(bool on) override { isolation = on; }
  void WithKubeSystemContainers(bool on) override { kube = on; }
  void WithNotifyOnStarted(wsldistroproxy::Signal n) override { notify = n; }
  void WithPkiFolder(std::string f) override { pki = f; }
  void WithResourcesDirGetter(wsldistroproxy::PathGetter) override {}

  void End(base::Error e) {
    std::lock_guard l(mu);
    outcomes.push_back(e);
    cv.notify_all();
  }
  // Waits until n runs have started.
  void AwaitRuns(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return runs.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::array<bool, 3>> runs;
  std::vector<base::Error> outcomes;
  bool kube = false, isolation = false, cross = false;
  wsldistroproxy::Signal notify;
  std::string pki, kubeconfigFolder;
};

class ScriptedChecker : public DistroChecker {
 public:
  base::Error CheckDistro(const base::Context&, const std::string& distro) override {
    EXPECT_EQ(distro, "Ubuntu");
    std::lock_guard l(mu);
    checks++;
    cv.notify_all();
    return answer;
  }
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  base::Error answer;
};

// Runs the agent in a task until stopped.
struct Running {
  Running(std::shared_ptr<WslIntegrationAgent> a, std::shared_ptr<ScriptedProxy> p) : agent(a), proxy(p) {
    std::tie(ctx, cancel) = base::WithCancel(kBg);
    task = base::Task("agent", [this] { result = agent->Run(ctx); });
  }
  base::Error Stop() {
    cancel();
    task.Join();
    return result;
  }
  std::shared_ptr<WslIntegrationAgent> agent;
  std::shared_ptr<ScriptedProxy> proxy;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Error result;
  base::Task task;
};

TEST(AgentTest, SettingsChangesRestartTheProxyOnlyWhenTheyDiffer) {
  auto proxy = std::make_shared<ScriptedProxy>();
  auto agent = newAgent(proxy, std::make_shared<ScriptedChecker>(), {.ShowKubernetesSystemContainers = true});
  EXPECT_FALSE(agent->IsRunning());
  agent->Update({.ContainerIsolation = true});  // not running: nothing to restart
  Running r(agent, proxy);
  proxy->AwaitRuns(1);
  EXPECT_TRUE(agent->IsRunning());
  agent->Update({.ContainerIsolation = true});  // unchanged
  agent->EnableCrossDistroMounts();
  proxy->AwaitRuns(2);
  agent->EnableCrossDistroMounts();  // already on
  EXPECT_TRUE(base::Is(r.Stop(), base::ErrCanceled));
  EXPECT_FALSE(agent->IsRunning());
  std::lock_guard l(proxy->mu);
  EXPECT_EQ(proxy->runs, (std::vector<std::array<bool, 3>>{{false, true, false}, {false, true, true}}));
}

TEST(AgentTest, ProxyFailuresCarryARecoveryForTheDistribution) {
  struct Case {
    std::string name;
    base::Error outcome;
    errordef::RecoveryPtr want;
  };
  std::vector<Case> cases = {
      {"proxy failed", base::Error::New("boom"), recovery::WslDistroProxyNotRunning},
      {"cross-distribution mounts off", base::Wrap(windows::crossdistro::ErrCrossDistroMountDisabled, "starting"),
       recovery::EnableWslDistroMounts},
      {"proxy ended cleanly", {}, nullptr},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto proxy = std::make_shared<ScriptedProxy>();
    proxy->End(tc.outcome);
    auto agent = newAgent(proxy, std::make_shared<ScriptedChecker>(), {});
    base::Error err = agent->Run(kBg);
    if (!tc.want) {
      EXPECT_FALSE(err);
      continue;
    }
    errordef::DesktopError found = errordef::FindRecovery(err);
    ASSERT_TRUE(found) << err.Message();
    EXPECT_EQ(found->Recovery()->Title, tc.want->Title);
    EXPECT_EQ(found->Recovery()->Metadata->DistroName, "Ubuntu");
    EXPECT_EQ(err.Message(), tc.outcome.Message());
  }
}

TEST(AgentTest, ReadinessWaitsForTheStartThenChecksEverySecond) {
  struct Case {
    std::string name;
    base::Error answer;
    std::string wantErr;
    errordef::RecoveryPtr wantRecovery;
  };
  std::vector<Case> cases = {
      {"ready at the first check", {}, "", nullptr},
      {"unexpected failure", base::Wrap(windows::crossdistro::ErrUnexpected, "x"),
       "checking distro state for \"Ubuntu\": x: unexpected error", recovery::WslDistroProxyNotRunning},
      {"keeps failing", windows::crossdistro::ErrNorvakNotFound,
       "waiting for \"Ubuntu\" distro to be ready: norvak not found in PATH", recovery::WslDistroProxyTimeout},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto proxy = std::make_shared<ScriptedProxy>();
    auto checker = std::make_shared<ScriptedChecker>();
    checker->answer = tc.answer;
    auto agent = newAgent(proxy, checker, {}, std::chrono::milliseconds(3500));
    Running r(agent, proxy);
    base::Error err = agent->WaitForDistroReady(kBg);
    EXPECT_EQ(err ? err.Message() : "", tc.wantErr);
    errordef::DesktopError found = errordef::FindRecovery(err);
    EXPECT_EQ(found ? found->Recovery()->Title : "", tc.wantRecovery ? tc.wantRecovery->Title : "");
    r.Stop().IgnoreError();
  }
  // No start signal before the deadline: the deadline's own error.
  auto agent = newAgent(std::make_shared<ScriptedProxy>(), std::make_shared<ScriptedChecker>(), {},
                        std::chrono::milliseconds(100));
  EXPECT_EQ(agent->WaitForDistroReady(kBg), base::ErrDeadlineExceeded);
  // Stopped after the start: no error.
  auto proxy = std::make_shared<ScriptedProxy>();
  auto checker = std::make_shared<ScriptedChecker>();
  checker->answer = windows::crossdistro::ErrFileNotFound;
  auto waiting = newAgent(proxy, checker, {});
  Running r(waiting, proxy);
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Task stopper("stopper", [&] {
    proxy->AwaitRuns(1);
    std::unique_lock l(checker->mu);
    checker->cv.wait(l, [&] { return checker->checks > 0; });
    cancel();
  });
  EXPECT_FALSE(waiting->WaitForDistroReady(ctx));
  r.Stop().IgnoreError();
}

TEST(AgentTest, MergeKubeConfigMakesTheCertificatesFolder) {
  auto proxy = std::make_shared<ScriptedProxy>();
  auto agent = newAgent(proxy, std::make_shared<ScriptedChecker>(), {});
  std::string dir = "/tmp/agent-test-" + std::to_string(getpid()) + "/a/pki";
  EXPECT_FALSE(agent->MergeKubeConfig(kBg, dir));
  EXPECT_FALSE(agent->MergeKubeConfig(kBg, dir));  // existing: fine
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(proxy->kubeconfigFolder, dir);
  std::filesystem::remove_all("/tmp/agent-test-" + std::to_string(getpid()));
  EXPECT_THAT(agent->MergeKubeConfig(kBg, "/proc/none/pki").Message(), HasSubstr("creating pki directory /proc/none/pki"));
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent
