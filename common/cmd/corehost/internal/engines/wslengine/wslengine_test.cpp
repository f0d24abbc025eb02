// The engine's run around fakes of the provisioner, the dependencies and the integration
// service: what each way out of a start reports, and what a run leaves behind.
#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/channel.h"
#include "base/loop.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::engines::wslengine {
namespace {

using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

class fakeProvisioner : public wslprovisioner::NorvakDistroProvisioner {
 public:
  // What Bootstrap does: its result, given the group it may add tasks to.
  std::function<base::Error(const base::Context&, base::ErrGroup&)> bootstrap = [](auto&, auto&) {
    return base::Error();
  };
  std::atomic<int> terminated{0};
  base::Error unprovision;
  base::Error Bootstrap(const base::Context& ctx, const EngineSettings&, base::ErrGroup& group) override {
    return bootstrap(ctx, group);
  }
  base::Error TerminateNorvakWslDistros(const base::Context&) override {
    terminated++;
    return base::Error::New("terminating failed");  // logged; the run still ends normally
  }
  base::Error Unprovision(const base::Context&, const std::string&, bool) override { return unprovision; }
};

class fakeDeps : public enginedeps::EngineDependencies {
 public:
  base::Result<bool> update = false;
  base::Error clearErr, connectErr;
  std::atomic<int> cleared{0}, connected{0};
  base::Result<bool> CheckForWSLUpdate(const base::Context&) override { return update; }
  base::Error ClearISOCache() override {
    cleared++;
    return clearErr;
  }
  base::Error ConnectToDistro() override {
    connected++;
    return connectErr;
  }
  base::Result<int> GetLocalhostPort() override { return -1; }
  base::Error InjectHostsOnWindowsContainerStart(const base::Context&) override { return {}; }
  bool IsRosettaEnabled() override { return false; }
  void LeakOpenConnections(const base::Context&, const engine::ContainerMode&) override {}
  base::Error Reset(const engine::ContainerMode&) override { return {}; }
  void CloseAllConnections(const engine::ContainerMode&) override {}
  void StartForwardingDials(const engine::ContainerMode&) override {}
  base::Error GracefulShutdown(const base::Context&, const engine::ContainerMode&) override { return {}; }
  base::Error WaitForNorvakd(const base::Context&, const engine::ContainerMode&) override { return {}; }
  std::shared_ptr<base::Channel<base::Error>> Errors(const engine::ContainerMode&) override { return nullptr; }
  base::Error SetNorvakContext(const base::Context&, const engine::ContainerMode&, bool) override { return {}; }
  base::Error StartWSLUpdate(const base::Context&, const std::string&) override { return {}; }
};

class fakeIntegration : public wslintegration::WslIntegrationService {
 public:
  std::atomic<int> started{0}, stopped{0};
  base::Error Cleanup(const base::Context&) override { return {}; }
  void Start(const base::Context&) override { started++; }
  void Stop(const base::Context&) override { stopped++; }
};

class fakeWmi : public windows::wmi::WmiInfo {
 public:
  base::Result<bool> vmp = true;
  base::Result<std::vector<windows::wmi::Win32_ComputerSystem>> GetWin32ComputerSystem() override {
    return std::vector<windows::wmi::Win32_ComputerSystem>{};
  }
  base::Result<bool> IsHyperVisorEnabled() override { return true; }
  base::Result<windows::wmi::Win32_Process> GetWin32Process(const std::vector<std::string>&) override {
    return windows::wmi::Win32_Process{};
  }
  base::Result<windows::wmi::Win32_Process> GetWin32ProcessByPID(uint32_t) override {
    return windows::wmi::Win32_Process{};
  }
  base::Partial<std::vector<windows::wmi::Win32_OptionalFeature>> GetOptionalFeature(const std::string&) override {
    return {};
  }
  base::Result<bool> IsOptionalFeatureEnabled(const std::string& name) override {
    EXPECT_EQ(name, "VirtualMachinePlatform");
    return vmp;
  }
  base::Result<windows::wmi::Win32_Service> GetWin32Service(const std::string&) override {
    return windows::wmi::Win32_Service{};
  }
  base::Result<std::vector<windows::wmi::Win32_NetworkAdapterConfiguration>> GetWin32NetworkAdapterConfiguration()
      override {
    return std::vector<windows::wmi::Win32_NetworkAdapterConfiguration>{};
  }
};

// The engine over fresh fakes.
struct Rig {
  Rig() : engine({nullptr, deps, provisioner, integration, wmi}) {}
  std::shared_ptr<fakeProvisioner> provisioner = std::make_shared<fakeProvisioner>();
  std::shared_ptr<fakeDeps> deps = std::make_shared<fakeDeps>();
  std::shared_ptr<fakeIntegration> integration = std::make_shared<fakeIntegration>();
  std::shared_ptr<fakeWmi> wmi = std::make_shared<fakeWmi>();
  wslEngine engine;

};

bool hasRecovery(const base::Error& err, const errordef::RecoveryPtr& r) {
  auto found = errordef::FindRecovery(err);
  return found && found->Recovery() == r;
}

class WslEngineTest : public ::testing::Test, public Rig {};

TEST_F(WslEngineTest, AFailedStartIsPostedWithItsRecovery) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string text;
    errordef::RecoveryPtr recovery;  // null: none
  };
  const auto failing = [](std::string text) {
    return [text](const base::Context&, base::ErrGroup&) { return base::Error::New(text); };
  };
  const std::vector<Case> cases = {
      {"the feature query fails", [](auto& t) { t.wmi->vmp = base::Error::New("no WMI"); }, "checking preconditions: no WMI",
       recovery::WslVirtualMachinePlatformNotEnabled},
      {"the platform is off", [](auto& t) { t.wmi->vmp = false; }, "Virtual Machine Platform not enabled",
       recovery::WslVirtualMachinePlatformNotEnabled},
      {"the bootstrap needs a WSL update",
       [&](auto& t) {
         t.provisioner->bootstrap = failing("whatever");
         t.deps->update = true;
       },
       "WSL update required", recovery::WslUpdateRequired},
      {"the first row that matches wins",
       [&](auto& t) { t.provisioner->bootstrap = failing("running WSL command: WSL is not responding"); },
       "bootstrapping in the main distro: running WSL command", recovery::WslUnresponsive},
      {"the provisioner's folder error",
       [&](auto& t) {
         t.provisioner->bootstrap = failing(R"(preparing directory "C:\\x" for WSL distro "norvak-desktop": denied)");
       },
       "preparing directory", recovery::WslDistroDirectoryError},
      {"no row matches", [&](auto& t) { t.provisioner->bootstrap = failing("odd"); },
       "starting WSL engine: bootstrapping in the main distro: odd", nullptr},
      {"the forwarder cannot connect", [](auto& t) { t.deps->connectErr = base::Error::New("no netferry"); },
       "starting WSL engine: connecting to norvak-desktop distro: no netferry", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    c.arrange(t);
    base::Error err = t.engine.Run(kBg, {});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.text));
    if (c.recovery) {
      EXPECT_TRUE(hasRecovery(err, c.recovery)) << err.Message();
    }
    base::Error posted = t.engine.WaitForReady(kBg);
    EXPECT_EQ(posted.Message(), err.Message());
    // Taken once; the closed slot then answers success at once.
    EXPECT_FALSE(t.engine.WaitForReady(kBg));
    EXPECT_EQ(t.integration->started, 0);
  }
}

TEST_F(WslEngineTest, ADeploymentFailureClearsTheISOCacheAndReportsBothErrors) {
  provisioner->bootstrap = [](const base::Context&, base::ErrGroup&) {
    return base::Join({wslprovisioner::ErrDeployingWSL2Distributions, base::Error::New("import failed")});
  };
  deps->clearErr = base::Error::New("cache busy");
  base::Error err = engine.Run(kBg, {});
  EXPECT_EQ(deps->cleared, 1);
  EXPECT_THAT(err.Message(), HasSubstr("import failed"));
  EXPECT_THAT(err.Message(), HasSubstr("cache busy"));
  EXPECT_TRUE(hasRecovery(err, recovery::WslNorvakDistroInstallationFailure)) << err.Message();
}

TEST_F(WslEngineTest, ABootstrapCancelledByAFailingTaskReportsThatTask) {
  provisioner->bootstrap = [](const base::Context& ctx, base::ErrGroup& group) {
    group.Go([] { return base::Error::New("running kindling: exit status 1"); });
    ctx.Wait();
    return ctx.Err();
  };
  base::Error err = engine.Run(kBg, {});
  EXPECT_THAT(err.Message(), HasSubstr("bootstrapping in the main distro: running kindling: exit status 1"));
}

TEST_F(WslEngineTest, ARunIsReadyOnceItsPartsAreUpAndAStopEndsItWithoutAnError) {
  provisioner->bootstrap = [](const base::Context& ctx, base::ErrGroup& group) {
    group.Go([ctx] {
      ctx.Wait();  // kindling, ended with the run
      return base::Error();
    });
    return base::Error();
  };
  base::Error runErr = base::Error::New("not returned");
  base::Task runner("run", [&] { runErr = engine.Run(kBg, {}); });
  EXPECT_FALSE(engine.WaitForReady(kBg));
  EXPECT_EQ(deps->connected, 1);
  EXPECT_EQ(integration->started, 1);
  // Cleanup is refused at once while the run holds the engine.
  EXPECT_EQ(engine.Cleanup(kBg, true, "").Message(), "cannot cleanup while engine is running");
  engine.Stop();
  runner.Join();
  EXPECT_FALSE(runErr) << runErr.Message();
  EXPECT_EQ(integration->stopped, 1);
  EXPECT_EQ(provisioner->terminated, 1);
  EXPECT_FALSE(engine.Cleanup(kBg, true, ""));
}

TEST_F(WslEngineTest, KindlingEndingWhileTheEngineRunsEndsTheRunWithTheAbruptStopRecovery) {
  auto exit = std::make_shared<base::Channel<bool>>(1);
  provisioner->bootstrap = [exit](const base::Context&, base::ErrGroup& group) {
    group.Go([exit] {
      (void)exit->Recv();
      return base::Error::New("running kindling: signal: killed");
    });
    return base::Error();
  };
  base::Error runErr;
  base::Task runner("run", [&] { runErr = engine.Run(kBg, {}); });
  EXPECT_FALSE(engine.WaitForReady(kBg));
  (void)exit->TrySend(true);
  runner.Join();
  EXPECT_THAT(runErr.Message(), HasSubstr("running kindling: signal: killed"));
  EXPECT_TRUE(hasRecovery(runErr, recovery::WslAbruptStop));
  EXPECT_EQ(provisioner->terminated, 1);
  // The next run starts from a fresh slot.
  engine.ResetState();
  provisioner->bootstrap = [](const base::Context&, base::ErrGroup&) { return base::Error::New("odd"); };
  EXPECT_TRUE(engine.Run(kBg, {}));
  EXPECT_TRUE(engine.WaitForReady(kBg));
}

// A started engine waits for its parts from the event loop: its start task ends once the engine
// runs, and each way the run ends stops it, tells its outcome once and leaves no thread behind.
TEST_F(WslEngineTest, AStartedEngineHoldsNoThreadAndEachEndStopsIt) {
  enum End { kKindlingExits, kKindlingFails, kStop, kContext };
  struct Case {
    const char* name;
    End end;
    std::string text;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"kindling exits cleanly", kKindlingExits, ""},
      {"kindling fails", kKindlingFails, "running kindling: signal: killed"},
      {"a stop", kStop, ""},
      {"the context ends", kContext, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig t;
    // Kindling's wait, as the bootstrap adds it: a member without a thread that ends with the run.
    struct Member {
      std::function<void(base::Error)> end;
      base::LoopRegistration onEnd;
    };
    auto kindling = std::make_shared<Member>();
    t.provisioner->bootstrap = [kindling](const base::Context& ctx, base::ErrGroup& group) {
      kindling->end = group.Begin();
      kindling->onEnd = base::EventLoop::Process().WhenDone("kindling", ctx, [end = kindling->end] { end({}); });
      return base::Error();
    };
    auto [ctx, cancel] = base::WithCancel(kBg);
    auto told = std::make_shared<base::Channel<base::Error>>(2);
    base::Task start = t.engine.Start("hypervisor linux", ctx, {}, [told](base::Error err) { (void)told->TrySend(err); });
    EXPECT_FALSE(t.engine.WaitForReady(kBg));
    start.Join();
    EXPECT_EQ(testmain::AwaitThreadsGone({"hypervisor ", "errgroup"}), "");
    EXPECT_FALSE(told->TryRecv()) << "ended while its parts run";
    EXPECT_EQ(t.engine.Cleanup(kBg, true, "").Message(), "cannot cleanup while engine is running");

    if (tc.end == kKindlingExits) kindling->end({});
    if (tc.end == kKindlingFails) kindling->end(base::Error::New("running kindling: signal: killed"));
    if (tc.end == kStop) t.engine.Stop();
    if (tc.end == kContext) cancel();
    std::optional<base::Error> err = told->Recv();
    ASSERT_TRUE(err);
    if (tc.text.empty()) {
      EXPECT_FALSE(*err) << err->Message();
    } else {
      EXPECT_THAT(err->Message(), HasSubstr(tc.text));
      EXPECT_TRUE(hasRecovery(*err, recovery::WslAbruptStop)) << err->Message();
    }
    EXPECT_EQ(t.integration->stopped, 1);
    EXPECT_EQ(t.provisioner->terminated, 1);
    // The run lock is free once the end is told, and the end is told once.
    EXPECT_FALSE(t.engine.Cleanup(kBg, true, ""));
    EXPECT_EQ(testmain::AwaitThreadsGone({"hypervisor ", "errgroup"}), "");
    EXPECT_FALSE(told->TryRecv());
    kindling->onEnd.Reset();
    cancel();
  }
}

TEST_F(WslEngineTest, AStopBeforeTheFirstRunReturnsAtOnceAndCleanupNamesTheFailedStep) {
  engine.Stop();
  provisioner->unprovision = base::Error::New("busy");
  EXPECT_EQ(engine.Cleanup(kBg, false, "").Message(), "unprovisoning norvak WSL distros: busy");
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine
