/*
 * Drives an Engines object built on fakes through starts, stops, crashes, recoveries and
 * shutdowns, and checks states, published events, dialogs and returned errors. A test scripts its
 * failures and dialog answers on the fakes, starts the engines directly or through Run or Begin,
 * and then waits on a published state or a gate instead of sleeping. The API gate starts closed,
 * so a start stays in "starting" until a test opens it. The fixture and Engines share the fakes by
 * pointer, so a fake replaced later is not seen until make() runs again. The last tests exercise
 * the API wait and its polling loop without an Engines.
 */
#include "common/cmd/corehost/internal/engines/engines.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::engines {
namespace {

using testing::FakeDeps;
using testing::FakeHypervisor;
using testing::MemorySettings;
using testing::RecordingPublisher;
using testing::ScriptedDialog;

// Holds the fakes and the Engines under test. Failures are scripted before the start they should
// hit, because the start consumes them on its own path, often on another thread.
class EnginesTest : public ::testing::Test {
 protected:
  // WslEngineEnabled makes the current mode linux/wsl, the one make() gives a hypervisor. With it
  // off the mode is linux/hyperv, which has no engine here, and a start is refused.
  void SetUp() override {
    settings->s.WslEngineEnabled = true;
    settings->s.LifecycleTimeoutSeconds = 600;
  }
  // The order matters. Opening the gate frees a start still waiting for the API, Shutdown then
  // ends the watcher, and that lets Run return so the join can finish. Joining first would wait on
  // a Run that nothing has told to end. A test that reset engines itself skips the shutdown.
  void TearDown() override {
    deps->apiUp.Open();
    if (engines) engines->Shutdown(base::Context::Background());
    if (runner.Joinable()) runner.Join();
  }
  // Reads the fixture's pointers at the time of the call, so a test that swaps settings, hv,
  // publisher or dialog must do it before calling this.
  Engines& make() {
    Collaborators c;
    c.settings = settings;
    c.updater = settings;
    c.deps = deps;
    c.dispatcher = publisher;
    c.errorReporter = dialog;
    // Records the name and then answers an error. The RecoverDistro row below still expects a
    // running engine.
    c.unregisterDistro = [this](const base::Context&, const std::string& name) {
      unregistered.push_back(name);
      return base::Error::New("unregister failed");
    };
    // The null Qemu entry exercises the constructor's rule that an empty entry gets no engine.
    engines = std::make_unique<Engines>(c, HypervisorMap{{engine::kModeWSL, hv}, {engine::kModeQemu, nullptr}});
    return *engines;
  }
  // Runs the engines as the backend does, on a thread of their own.
  void run() {
    // runResult is written on the runner's thread without a lock, so a test may read it only after
    // runner.Join().
    runner = base::Task("engines", [this] { runResult = engines->Run(base::Context::Background()); });
  }

  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<FakeDeps> deps = std::make_shared<FakeDeps>();
  std::shared_ptr<FakeHypervisor> hv = std::make_shared<FakeHypervisor>();
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<ScriptedDialog> dialog = std::make_shared<ScriptedDialog>();
  std::vector<std::string> unregistered;
  // Declared after unregistered, which the unregisterDistro callback writes through this, so the
  // engines are destroyed before that vector.
  std::unique_ptr<Engines> engines;
  base::Task runner;
  base::Error runResult;
};

// Walks one engine through two runs and checks the whole event sequence, including that the
// session ID changes between runs and not within one.
TEST_F(EnginesTest, StartStopAndRestartPublishEachStateOfEachRun) {
  Engines& e = make();
  deps->apiUp.Open();
  ASSERT_FALSE(e.Start(base::Context::Background()));
  EXPECT_EQ(e.State(), "running");
  ASSERT_FALSE(e.Stop(base::Context::Background()));
  EXPECT_EQ(e.State(), "stopped");
  // The engine is already stopped here, so the restart publishes "starting" and "running" without
  // a second "stopping" and "stopped".
  ASSERT_FALSE(e.Restart(base::Context::Background()));
  EXPECT_EQ(e.State(), "running");
  // A start of a running engine with the same settings announces "running" again, same run.
  ASSERT_FALSE(e.Start(base::Context::Background()));

  // Seven events are due: two from Start, two from Stop, two from Restart and one from the
  // repeated Start.
  auto events = publisher->WaitFor(7);
  std::vector<std::string> states;
  for (const auto& ev : events) states.push_back(ev.Norvak);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running", "stopping", "stopped", "starting", "running",
                                              "running"}));
  for (const auto& ev : events) {
    EXPECT_EQ(ev.Source, "engines");
    EXPECT_EQ(ev.Mode, "linux");
    EXPECT_EQ(ev.SessionID.size(), 36u);
  }
  // Events 0 to 3 belong to the first run and 4 to 6 to the second. Comparing 3 with 4 checks the
  // boundary, and 4 with 6 checks that the repeated Start kept its session.
  EXPECT_EQ(events[0].SessionID, events[3].SessionID);
  EXPECT_NE(events[3].SessionID, events[4].SessionID);
  EXPECT_EQ(events[4].SessionID, events[6].SessionID);
}

TEST_F(EnginesTest, StateAnswersWhileAStartWaitsForTheEngineAPI) {
  Engines& e = make();
  base::Error startErr;
  base::Task start("start", [&] { startErr = e.Start(base::Context::Background()); });
  // Once the API is being probed, the start is inside its wait and cannot pass it while apiUp is
  // closed, so the state read next cannot race with "running".
  deps->probing.Wait(base::Context::Background());
  // The start holds the operations' lock for as long as the API wait lasts.
  EXPECT_EQ(e.State(), "starting");
  deps->apiUp.Open();
  start.Join();
  EXPECT_FALSE(startErr);
  EXPECT_EQ(e.State(), "running");
}

// The dialog is held open in the middle of Start, so a State that needed the operations' lock
// would block here forever.
TEST_F(EnginesTest, StateAnswersWhileTheRecoveryDialogIsOpen) {
  Engines& e = make();
  hv->readyErrs = {base::Error::New("VM did not boot")};
  dialog->answers = {"Continue"};
  dialog->holdAnswer = true;
  base::Error startErr;
  base::Task start("start", [&] { startErr = e.Start(base::Context::Background()); });
  dialog->WaitShown(1);
  // The failed run has already been brought to "stopped" before the user is asked.
  EXPECT_EQ(e.State(), "stopped");
  dialog->answerGate.Open();
  start.Join();
  // "Continue" accepts the failure: Start reports no error although the engine did not come up.
  EXPECT_FALSE(startErr);
}

// A failure while resetting the forwarder goes from "starting" straight to "stopped", with no
// "stopping" between them.
TEST_F(EnginesTest, ResetFailureEndsTheRunWithoutStopping) {
  Engines& e = make();
  deps->resetErr = base::Error::New("forwarder broken");
  dialog->answers = {"Continue"};
  EXPECT_FALSE(e.Start(base::Context::Background()));  // the user chose to carry on
  EXPECT_EQ(publisher->States(), (std::vector<std::string>{"starting", "stopped"}));
  auto events = publisher->WaitFor(2);
  // The event is searched for the text, while the dialog below must match exactly, including its
  // "running engine: " prefix.
  EXPECT_NE(events[1].Error.find("resetting socket forwarder: forwarder broken"), std::string::npos);
  ASSERT_EQ(dialog->shown.size(), 1u);
  EXPECT_EQ(dialog->shown[0], "running engine: resetting socket forwarder: forwarder broken");
}

// One row per answer. startFails is whether Start returns an error, which is separate from
// finalState: "Continue" gives no error and a stopped engine. dialogs is the exact number of times
// the user is asked. name becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores.
struct FailedStartCase {
  const char* name;
  std::vector<std::string> answers;
  bool startFails;
  std::string finalState;
  size_t dialogs;
};

class FailedStartTest : public EnginesTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, TheUsersAnswerDecides) {
  const FailedStartCase& tc = GetParam();
  Engines& e = make();
  // One entry fails one start. In the Restart row the first attempt consumes it, the dialog
  // appears once, and the second attempt reaches "running".
  hv->readyErrs = {base::Error::New("VM did not boot")};
  deps->apiUp.Open();
  dialog->answers.assign(tc.answers.begin(), tc.answers.end());
  base::Error err = e.Start(base::Context::Background());
  EXPECT_EQ(bool(err), tc.startFails) << err.Message();
  EXPECT_EQ(e.State(), tc.finalState);
  EXPECT_EQ(dialog->shown.size(), tc.dialogs);
  EXPECT_EQ(dialog->shown[0], "running engine: waiting for the VM setup to be ready: VM did not boot");
}

// An unknown label and a dialog without an answer both leave the start failed; neither is taken as
// consent to continue. The NoWindow row still counts one dialog, since the attempt to ask is
// recorded.
INSTANTIATE_TEST_SUITE_P(Answers, FailedStartTest,
                         ::testing::Values(FailedStartCase{"Continue", {"Continue"}, false, "stopped", 1},
                                           FailedStartCase{"Quit", {"Quit"}, true, "stopped", 1},
                                           FailedStartCase{"Restart", {"Restart"}, false, "running", 1},
                                           FailedStartCase{"Unknown", {"Frobnicate"}, true, "stopped", 1},
                                           FailedStartCase{"NoWindow", {}, true, "stopped", 1},
                                           FailedStartCase{"RecoverDistro", {"Recover WSL distro"}, false, "running",
                                                           1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The crash comes after the start has succeeded, so no caller is left to receive it. It has to
// travel through the watcher that Run started, which is why this test uses run() and not Start.
TEST_F(EnginesTest, CrashAfterRunningReachesRecoveryWhichRestarts) {
  make();
  deps->apiUp.Open();
  // A second answer covers a crash seen again by the restarted run on a loaded machine.
  dialog->answers = {"Restart", "Restart"};
  run();
  publisher->WaitState("running");
  hv->Crash(base::Error::New("kernel panic"));
  dialog->WaitShown(1);
  // Waits for the second "running", as the first one was published before the crash and would
  // satisfy a plain wait at once.
  publisher->WaitState("running", 2);
  EXPECT_EQ(dialog->shown[0], "running engine: engine linux/wsl failed to run: kernel panic");
  EXPECT_EQ(engines->State(), "running");
  engines->Shutdown(base::Context::Background());
  runner.Join();
  // An end asked for by Shutdown is not an error, unlike the one after "Quit", where Run returns
  // ErrCanceled.
  EXPECT_FALSE(runResult);
  EXPECT_EQ(engines->State(), "stopped");
}

// Between the start and a failure, and after the recovery, the watcher holds no thread; its end
// comes once every engine has stopped.
TEST_F(EnginesTest, TheWatcherOfARunningEngineHoldsNoThread) {
  make();
  deps->apiUp.Open();
  dialog->answers = {"Restart", "Restart"};
  // Room for one value lets the done callback leave its result without a reader waiting. The
  // callback shares ownership, so the channel lives as long as it may be called.
  auto ended = std::make_shared<base::Channel<base::Error>>(1);
  engines->Begin(base::Context::Background(), [ended](base::Error err) { (void)ended->TrySend(std::move(err)); });
  publisher->WaitState("running");
  // A worker carries a callback's name only while it runs.
  auto idle = [] { return testmain::WaitUntil([] { return testmain::ThreadsNamed({"engines"}).empty(); }); };
  EXPECT_TRUE(idle());
  hv->Crash(base::Error::New("kernel panic"));
  dialog->WaitShown(1);
  publisher->WaitState("running", 2);
  EXPECT_TRUE(idle());
  // A crash that recovery mended must not count as the watcher's end, so done has not been called
  // yet.
  EXPECT_FALSE(ended->TryRecv().has_value());
  engines->Shutdown(base::Context::Background());
  EXPECT_EQ(engines->State(), "stopped");
  auto result = ended->Recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->Message();
}

// A running engine's run waits for its end as registrations of the event loop; each end stops
// the machine and leaves no thread of the run behind. A machine that tells its end from the
// event loop holds no thread either; one that blocks holds its own.
TEST_F(EnginesTest, ARunningEngineHoldsNoThreadAndEachEndStopsIt) {
  // The three ways a running engine can end: by request, by the machine finishing without an
  // error, and by the machine failing.
  enum End { kShutdown, kMachineEnds, kMachineFails };
  struct Case {
    std::string name;
    std::deque<std::string> answers;
    End end;
    size_t wantShown;
  };
  const std::vector<Case> cases = {
      {"shutdown", {}, kShutdown, 0},
      {"machine ends cleanly", {}, kMachineEnds, 0},
      {"machine fails, user quits", {"Quit"}, kMachineFails, 1},
  };
  // Three cases, each with a machine that blocks a thread and with one that does not, give six
  // runs.
  std::vector<std::pair<Case, bool>> runs;
  for (bool withoutThread : {false, true}) {
    for (const Case& tc : cases) runs.emplace_back(tc, withoutThread);
  }
  for (const auto& [tc, withoutThread] : runs) {
    SCOPED_TRACE(tc.name + (withoutThread ? ", machine without a thread" : ""));
    // Fresh fakes for each run keep earlier crashes, events and dialogs out of the counts below.
    // They must be in place before make() copies the pointers.
    hv = std::make_shared<FakeHypervisor>();
    hv->withoutThread = withoutThread;
    publisher = std::make_shared<RecordingPublisher>();
    dialog = std::make_shared<ScriptedDialog>();
    dialog->answers = tc.answers;
    make();
    deps->apiUp.Open();
    engines->Begin(base::Context::Background(), [](base::Error) {});
    publisher->WaitState("running");
    if (withoutThread) {
      // A machine without a thread must leave none behind even while running. In the other branch
      // the hypervisor's thread is legitimately alive, so only the engine's threads are awaited.
      EXPECT_EQ(testmain::AwaitThreadsGone({"engine ", "hypervisor "}), "");
    } else {
      EXPECT_EQ(testmain::AwaitThreadsGone({"engine "}), "");
    }
    if (tc.end == kShutdown) engines->Shutdown(base::Context::Background());
    if (tc.end == kMachineEnds) hv->Crash({});
    if (tc.end == kMachineFails) hv->Crash(base::Error::New("kernel panic"));
    publisher->WaitState("stopped");
    hv->WaitRuns(1);
    // The state reaches "stopped" before the dialog is shown, so the count checked below could be
    // read too early without this wait.
    if (tc.wantShown > 0) dialog->WaitShown(tc.wantShown);
    EXPECT_EQ(testmain::AwaitThreadsGone({"engine ", "hypervisor "}), "");
    EXPECT_EQ(dialog->shown.size(), tc.wantShown);
    // For the shutdown case this is a second Shutdown, which has to return even though the watcher
    // has already finished.
    engines->Shutdown(base::Context::Background());
    engines.reset();
  }
}

// Nothing calls Shutdown before the join: the user's "Quit" alone must end the watcher and make
// Run return.
TEST_F(EnginesTest, CrashWhoseUserQuitsEndsRun) {
  make();
  deps->apiUp.Open();
  dialog->answers = {"Quit"};
  run();
  publisher->WaitState("running");
  hv->Crash(base::Error::New("kernel panic"));
  runner.Join();
  EXPECT_TRUE(base::Is(runResult, base::ErrCanceled)) << runResult.Message();
  EXPECT_EQ(engines->State(), "stopped");
}

// A crash with an empty error stands for a machine that finished by itself. The engine stops, but
// recovery is not entered and the last event carries no error text. Run is still active at the
// end, and TearDown shuts it down.
TEST_F(EnginesTest, MachineEndingCleanlyWhileRunningIsNoFailure) {
  make();
  deps->apiUp.Open();
  run();
  publisher->WaitState("running");
  hv->Crash({});
  publisher->WaitState("stopped");
  hv->WaitRuns(1);
  EXPECT_TRUE(dialog->shown.empty());
  auto events = publisher->WaitFor(4);
  EXPECT_TRUE(events[3].Error.empty());
}

// A start that fails at once (its caller already gone, say) stops the machine before the
// machine's thread has begun its run: the stop still reaches that run.
TEST_F(EnginesTest, AStopBeforeTheMachinesRunBeganEndsThatRun) {
  Engines& e = make();
  hv->lateRun = true;
  hv->readyErrs = {base::Error::New("VM did not boot")};
  dialog->answers = {"Quit"};
  auto ended = std::make_shared<base::Channel<base::Error>>(1);
  // The result goes through a channel so the test can wait for it with a limit. Joining the task
  // directly would turn a lost stop into a hang instead of a failure.
  base::Task start("start", [&e, ended] { (void)ended->TrySend(e.Start(base::Context::Background())); });
  auto [waited, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // Empty when the twenty seconds pass without a result, which is different from a received error
  // that is empty.
  std::optional<base::Error> err = ended->Recv(waited);
  cancel();
  if (!err) {
    ADD_FAILURE() << "the stop never ended the machine's run";
    hv->slot.Stop();  // the run has begun by now: let the start end
    err = ended->Recv();
  }
  EXPECT_TRUE(err && *err);  // the user chose to quit
  ASSERT_EQ(dialog->shown.size(), 1u);
  EXPECT_EQ(dialog->shown[0], "running engine: waiting for the VM setup to be ready: VM did not boot");
  EXPECT_EQ(e.State(), "stopped");
}

// The API gate stays closed, so only Shutdown can end the wait. The interrupted start must not be
// taken for a failure: no error from Run and no dialog.
TEST_F(EnginesTest, ShutdownDuringTheAPIWaitStopsWithoutError) {
  make();
  run();
  deps->probing.Wait(base::Context::Background());
  EXPECT_EQ(engines->State(), "starting");
  engines->Shutdown(base::Context::Background());
  runner.Join();
  EXPECT_FALSE(runResult) << runResult.Message();
  EXPECT_EQ(engines->State(), "stopped");
  EXPECT_TRUE(dialog->shown.empty());
}

// The recovery attached to the error selects the automatic path. The update succeeds, the start is
// tried again and, with the single scripted error used up, reaches "running" without a dialog.
TEST_F(EnginesTest, WslUpdateRequiredUpdatesWithoutAskingAndStartsAgain) {
  Engines& e = make();
  const errordef::Helper errs = errordef::NewHelper("wsl", {});
  hv->readyErrs = {errs.WithRecovery(base::Error::New("wsl too old"), recovery::WslUpdateRequired)};
  deps->apiUp.Open();
  EXPECT_FALSE(e.Start(base::Context::Background()));
  EXPECT_EQ(deps->wslUpdates.load(), 1);
  EXPECT_TRUE(dialog->shown.empty());
  EXPECT_FALSE(settings->Get().WslUpdateRequired);
  EXPECT_EQ(e.State(), "running");
}

// When the automatic update fails, the user is shown the update's error and not the original "wsl
// too old". ShowInstallScreen is set in the stored settings as well.
TEST_F(EnginesTest, FailedWslUpdateAsksTheUserWithTheManualRecovery) {
  Engines& e = make();
  const errordef::Helper errs = errordef::NewHelper("wsl", {});
  hv->readyErrs = {errs.WithRecovery(base::Error::New("wsl too old"), recovery::WslUpdateRequired)};
  deps->wslUpdateErr = base::Error::New("no network");
  dialog->answers = {"Continue"};
  EXPECT_FALSE(e.Start(base::Context::Background()));
  EXPECT_TRUE(settings->Get().ShowInstallScreen);
  ASSERT_EQ(dialog->shown.size(), 1u);
  EXPECT_EQ(dialog->shown[0], "wsl update failed: no network");
}

// Runs the two shared-folder recoveries against real directories and compares both the stored list
// and what exists on disk afterwards.
TEST_F(EnginesTest, SharedFolderActions) {
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("engines-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "present");
  std::filesystem::create_directories(root / "blocked");
  // Without write permission nothing can be created below this directory, which makes the
  // "blocked/x/y" entry fail.
  std::filesystem::permissions(root / "blocked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // The superuser is not held back by permission bits, so the row that relies on the blocked
  // directory is left out for it.
  bool root_user = geteuid() == 0;
  struct Case {
    std::string action;
    std::vector<std::string> dirs;
    bool startFails;
    std::vector<std::string> keptInSettings;
    std::vector<std::string> existAfter;
  };
  std::string present = (root / "present").string(), missing = (root / "a/b").string(),
              unmakeable = (root / "blocked/x/y").string(), later = (root / "later").string();
  std::vector<Case> cases = {
      {"Remove from configuration", {missing, present}, false, {present}, {}},
      {"Remove from configuration", {missing}, false, {}, {}},
      {"Create missing directories", {present, missing}, false, {present, missing}, {missing}},
  };
  if (!root_user) {
    // The failing entry stops the action; entries before it were made.
    cases.push_back({"Create missing directories", {missing, unmakeable, later}, true, {missing, unmakeable, later},
                     {missing}});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.action);
    // Earlier rows may have created these, and a row needs its missing directory to be missing
    // again.
    std::filesystem::remove_all(root / "a");
    std::filesystem::remove_all(root / "later");
    settings = std::make_shared<MemorySettings>();
    settings->s.WslEngineEnabled = true;
    settings->s.LifecycleTimeoutSeconds = 600;
    settings->s.FilesharingDirectories = tc.dirs;
    hv->readyErrs = {base::Error::New("shared folder missing")};
    dialog->answers = {tc.action};
    dialog->shown.clear();
    Engines& e = make();
    deps->apiUp.Open();
    base::Error err = e.Start(base::Context::Background());
    EXPECT_EQ(bool(err), tc.startFails) << err.Message();
    // For example, removing from {missing, present} keeps {present}, while creating directories
    // leaves the list untouched, even when creation fails part way.
    EXPECT_EQ(settings->Get().FilesharingDirectories, tc.keptInSettings);
    for (const auto& d : tc.existAfter) EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    if (tc.startFails) {
      // This entry follows the failing one in the list, so its absence shows that the action
      // stopped there.
      EXPECT_FALSE(std::filesystem::exists(later));
    }
    engines->Shutdown(base::Context::Background());
    engines.reset();
  }
  std::filesystem::permissions(root / "blocked", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(root);
}

// Settings are changed here after make(), and the next operation must act on the new values, so
// the engines have to read them afresh.
TEST_F(EnginesTest, OperationResultsAndTexts) {
  Engines& e = make();
  deps->apiUp.Open();
  // Stopping a stopped engine is no error.
  EXPECT_FALSE(e.Stop(base::Context::Background()));
  // Switching to the kind already current changes nothing.
  EXPECT_FALSE(e.SwitchEngine(base::Context::Background(), "linux"));
  EXPECT_EQ(e.State(), "stopped");
  settings->s.NoWindowsContainers = true;
  EXPECT_EQ(e.SwitchEngine(base::Context::Background(), "windows").Message(),
            "windows containers have been disabled for this installation");
  // The refusal comes before anything is stored, so the settings still name the Linux engine.
  EXPECT_FALSE(settings->Get().UseWindowsContainers);
  // Without a disk file the engine stays stopped.
  settings->s.DataFolder = "/nonexistent-engines-test";
  ASSERT_FALSE(e.Start(base::Context::Background()));
  base::Error err = e.DeleteDisk(base::Context::Background());
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(err.Message().rfind("disk file not found /nonexistent-engines-test/NorvakDesktop.vhdx, cannot delete file", 0), 0u)
      << err.Message();
  EXPECT_EQ(e.State(), "stopped");
  // A mode without an engine is refused before any recovery.
  settings->s.WslEngineEnabled = false;
  EXPECT_EQ(e.Start(base::Context::Background()).Message(), "starting vm: no engine found for mode linux/hyperv");
  EXPECT_TRUE(dialog->shown.empty());
}

// The callback fails until its third call. First round: call 1 fails, "Retry" leads to call 2,
// which fails too, and "Quit" returns that error with calls at 2. Second round: the count
// restarts, call 1 fails, and "Continue" starts the engine despite it.
TEST_F(EnginesTest, RestartWithCallbackRetriesThenStarts) {
  Engines& e = make();
  deps->apiUp.Open();
  ASSERT_FALSE(e.Start(base::Context::Background()));
  dialog->answers = {"Retry", "Quit"};
  int calls = 0;
  std::vector<std::string> statesSeen;
  auto callback = [&](const base::Context&) {
    // Reading the state from inside the callback must not block while the restart is in progress,
    // and it shows that the engine is stopped before the callback runs.
    statesSeen.push_back(e.State());
    return ++calls < 3 ? base::Error::New("clean failed") : base::Error{};
  };
  base::Error err = e.RestartWithCallback(base::Context::Background(), callback);
  EXPECT_EQ(err.Message(), "running callback: clean failed");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(statesSeen, (std::vector<std::string>{"stopped", "stopped"}));
  dialog->answers = {"Continue"};
  calls = 0;
  EXPECT_FALSE(e.RestartWithCallback(base::Context::Background(), callback));
  EXPECT_EQ(e.State(), "running");
}

// The engine API wait ends at once with its context, the forwarder's failure or the machine's end.
class WaiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDeps> deps = std::make_shared<FakeDeps>();
  // Takes its own copy of the pointer, so deps must be declared above it, and replacing deps later
  // needs a new waiter.
  ApiWaiter waiter{deps};
  // Stands for the machine's context; calling the second member ends it, and groupWait then
  // supplies the reason.
  std::pair<base::Context, base::CancelFunc> machine = base::WithCancel(base::Context::Background());
  std::function<base::Error()> groupWait = [] { return base::Error::New("machine failed"); };
};

TEST_F(WaiterTest, Outcomes) {
  // An hour is far longer than the test should take, so the outcomes that follow cannot come from
  // the timeout.
  waiter.SetTimeout(std::chrono::hours(1));
  {
    deps->apiUp.Open();
    EXPECT_FALSE(waiter.WaitReady(base::Context::Background(), machine.first, "linux/wsl", groupWait));
  }
  // The first fake's API gate is already open and would hide the other outcomes. The new waiter
  // also needs its timeout set again.
  deps = std::make_shared<FakeDeps>();
  waiter = ApiWaiter(deps);
  waiter.SetTimeout(std::chrono::hours(1));
  {
    deps->forwarder->Send(base::Error::New("pipe gone")).IgnoreError();
    EXPECT_EQ(waiter.WaitReady(base::Context::Background(), machine.first, "linux/wsl", groupWait).Message(),
              "waitForNorvakApiToBeReady: socket forwarder died: pipe gone");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Waits until probing has begun before cancelling. The initialised capture copies cancel,
    // because a structured binding cannot be captured directly in every language version.
    base::Task later("cancel", [&, cancel = cancel] {
      deps->probing.Wait(base::Context::Background());
      cancel();
    });
    base::Error err = waiter.WaitReady(ctx, machine.first, "linux/wsl", groupWait);
    later.Join();
    // Either answer is accepted for a cancelled caller, but a deadline or some other failure is
    // not.
    EXPECT_TRUE(!err || base::Is(err, base::ErrCanceled)) << err.Message();
  }
  {
    waiter.SetTimeout(std::chrono::milliseconds(1));
    EXPECT_TRUE(base::Is(waiter.WaitReady(base::Context::Background(), machine.first, "linux/wsl", groupWait),
                         base::ErrDeadlineExceeded));
  }
  {
    // Kept last, since an ended context cannot be revived for another case. The answer must be
    // groupWait's own error, without a prefix and not replaced by a context error.
    machine.second();
    EXPECT_EQ(waiter.WaitReady(base::Context::Background(), machine.first, "linux/wsl", groupWait).Message(),
              "machine failed");
  }
}

// A probe answering false normally leads to a pause and another probe. Here the context ends
// during the first probe, so the loop must return with no error and a count of exactly one. A
// probe that fails, by contrast, ends the loop with its own error unchanged.
TEST(PollUntilReadyTest, ReturnsWithItsContextWithoutAnotherProbe) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> probes{0};
  base::Error err = engine::PollUntilReady(ctx, [&, cancel = cancel]() -> base::Result<bool> {
    probes++;
    cancel();  // the pause that follows must end with the context
    return false;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(engine::PollUntilReady(base::Context::Background(), [] { return base::Result<bool>(base::Error::New("refused")); })
                .Message(),
            "refused");
}

}  // namespace
}  // namespace norvak::corehost::engines
