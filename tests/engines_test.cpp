// The engine lifecycle against a real engine API service: the machine the engines start is the
// engine service's process on this host, and readiness is the engine's own answer. A container
// runs through our engine client; a killed machine goes through the failure path to recovery.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "tests/container_run.h"
#include "tests/engine_machine.h"
#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::corehost::engines {
namespace {

const base::Context kBg = base::Context::Background();

class EnginesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
    Collaborators c =
        testing::WSLRunCollaborators(settings, std::make_shared<testing::realDeps>(machine), publisher, dialog);
    engines = std::make_unique<Engines>(c, HypervisorMap{{engine::kModeWSL, machine}});
  }
  void TearDown() override {
    if (engines) engines->Shutdown(kBg);
    if (runner.Joinable()) runner.Join();
    engines.reset();
  }

  std::shared_ptr<testing::MemorySettings> settings = std::make_shared<testing::MemorySettings>();
  std::shared_ptr<testing::engineMachine> machine = std::make_shared<testing::engineMachine>();
  std::shared_ptr<testing::RecordingPublisher> publisher = std::make_shared<testing::RecordingPublisher>();
  std::shared_ptr<testing::ScriptedDialog> dialog = std::make_shared<testing::ScriptedDialog>();
  std::unique_ptr<Engines> engines;
  base::Task runner;
  base::Error runResult;
};

TEST_F(EnginesE2ETest, StartRunAContainerStopThenSurviveAKilledMachine) {
  ASSERT_FALSE(engines->Start(kBg));
  ASSERT_EQ(engines->State(), "running");
  std::string dir = machine->Dir();

  // A busybox container through our engine client: create, start, logs, wait.
  ASSERT_TRUE(machine->ImportBusybox().ok());
  norvak::e2e::ContainerRun run;
  norvak::e2e::RunContainer(machine->Host(), "localhost/busybox:latest", "e2e",
                                "echo hello from the engine; exit 7", &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.out, "hello from the engine\n");

  ASSERT_FALSE(engines->Stop(kBg));
  EXPECT_EQ(engines->State(), "stopped");
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(publisher->States(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));

  // Under the watcher: the machine is killed while running; the user chooses to restart.
  dialog->answers = {"Restart"};
  runner = base::Task("engines", [this] { runResult = engines->Run(kBg); });
  publisher->WaitState("running", 2);
  pid_t pid = machine->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  dialog->WaitShown(1);
  publisher->WaitState("running", 3);
  EXPECT_EQ(dialog->shown[0], "running engine: engine linux/wsl failed to run: the machine died");
  EXPECT_EQ(engines->State(), "running");
  auto events = publisher->WaitFor(10);
  std::string failedRun = events[4].SessionID, restarted = events.back().SessionID;
  EXPECT_NE(failedRun, restarted);
  std::string lastDir = machine->Dir();

  // The backend stops: nothing is left running or on disk.
  pid_t lastPid = machine->Pid();
  engines->Shutdown(kBg);
  runner.Join();
  EXPECT_FALSE(runResult) << runResult.Message();
  EXPECT_EQ(engines->State(), "stopped");
  EXPECT_TRUE(testing::gone(lastPid));
  EXPECT_FALSE(std::filesystem::exists(lastDir));
}

}  // namespace
}  // namespace norvak::corehost::engines
