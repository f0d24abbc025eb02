/*
 * Runs the launcher against real child processes: a shell script standing in for the UI, or a copy
 * of sleep where the program file itself must be recognised. The script appends a line to a record
 * file at each start, and the tests read that file, the captured log and the stream logs to see
 * what was launched and how it ended. Since exits are handled on other threads, the tests poll for
 * an expected state before they check it.
 */
#include "common/cmd/corehost/internal/electron/launcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::electron {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;
using ::testing::HasSubstr;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hands the message to the waiting test through a promise. A promise takes one value, so a second
// message would throw instead of passing unnoticed.
class recordingAlerter : public Alerter {
 public:
  base::Error DisplayErrorMessageBox(const std::string& title, const std::string& description) override {
    shown.set_value(title + "|" + description);
    return {};
  }
  std::promise<std::string> shown;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.env().Set("HOME", folders_.root() + "/home");
    // The script finds its record file through this variable, which reaches it because the
    // launcher copies its own environment to the child.
    folders_.env().Set("UI_RECORD", folders_.root() + "/launches");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    fs::create_directories(folders_.root() + "/home");
    (void)CapturedLog::Get().Take();
  }
  void TearDown() override { paths::testing::Reset(); }

  // A UI program that records its arguments and working folder, then does `then`.
  std::string ui(const std::string& then) {
    // The space in the name also checks that the path is passed whole and never split by a shell.
    const std::string path = folders_.root() + "/ui/Norvak Desktop.exe";
    fs::create_directories(fs::path(path).parent_path());
    // Each start adds one line of the form arguments|working folder|HOME, with the arguments
    // joined by spaces. The stream is a temporary, closed at the end of the statement, so the file
    // is no longer open for writing when it is executed.
    std::ofstream(path) << "#!/bin/sh\necho \"$@|$(pwd)|$HOME\" >> \"$UI_RECORD\"\necho to-stdout\necho to-stderr >&2\n"
                        << then << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Before the first start the file does not exist and the result is empty, so this can be polled
  // from the beginning.
  std::vector<std::string> launches() {
    std::vector<std::string> out;
    std::ifstream in(folders_.root() + "/launches");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  platform::testing::ScopedFolders folders_;
};

TEST_F(LauncherTest, DestinationsComeLastAfterTheArgumentsAndTheConsent) {
  const std::string exe = ui("exit 0");
  bool consent = true;
  // The consent is captured by reference, so changing it between two opens shows that it is asked
  // for at every start.
  Launcher l([exe] { return exe; }, [&consent] { return consent; });
  const std::string where = "|" + folders_.root() + "/home|" + folders_.root() + "/home";
  ASSERT_FALSE(l.Open("norvak-hub", {"--entity-name=alpine", "--entity-type=image"}));
  // Each start is awaited before the next, so the recorded lines keep the order of the calls.
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches().size() == 1; }));
  consent = false;
  ASSERT_FALSE(l.OpenTray(true));
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches().size() == 2; }));
  ASSERT_FALSE(l.OpenProxyLogin("http://proxy:3128", "7"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches().size() == 3; }));
  EXPECT_EQ(launches(), (std::vector<std::string>{
                            "--entity-name=alpine --entity-type=image --analytics-enabled=true --name=norvak-hub" + where,
                            "--reason=open-tray --analytics-enabled=false --name=dashboard" + where,
                            "--proxy=http://proxy:3128 --id=7 --analytics-enabled=false --name=proxy-login" + where}));
  // The log files are read only after all three exits have been handled.
  ASSERT_TRUE(testmain::WaitUntil([] { return CapturedLog::Get().Matching("shutdown successfully").size() == 3; }));
  EXPECT_EQ(CapturedLog::Get().Matching("Opening Electron: " + exe + " --entity-name=alpine").size(), 1u);
  // Each stream in its own log file, every line stamped.
  const std::string out = readAll(paths::HostLogDir() + "/Norvak Desktop.exe.stdout.log");
  EXPECT_THAT(out, ::testing::ContainsRegex("\\[[-0-9T:.]+Z\\] to-stdout"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("to-stderr")));
  EXPECT_THAT(readAll(paths::HostLogDir() + "/Norvak Desktop.exe.stderr.log"), HasSubstr("] to-stderr"));
}

TEST_F(LauncherTest, WithoutTheProgramNothingStarts) {
  // An empty path stands for a program that is not installed; open stops there, before any process
  // or log file is made.
  Launcher l([] { return std::string(); });
  EXPECT_EQ(l.OpenLoginPrompt().Message(), "invalid electron binary path");
}

TEST_F(LauncherTest, ACrashingUIIsRestartedUntilTheBudgetIsSpentThenTheUserIsTold) {
  // $$ is the shell's own id, so the process the launcher started dies by the signal itself and
  // does not merely exit with 139.
  const std::string exe = ui("kill -SEGV $$");
  auto alert = std::make_shared<recordingAlerter>();
  auto shown = alert->shown.get_future();
  // With no consent function the argument is false, as the launch lines below show.
  Launcher l([exe] { return exe; }, {}, alert);
  ASSERT_FALSE(l.OpenDashboard("test"));
  // The head start spaces the restarts about half a second apart, so ten of them take some five
  // seconds; the limit leaves ample room for a slow machine.
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_THAT(shown.get(), ::testing::StartsWith("Unable to launch Norvak Desktop|An unexpected error occurred"));
  // The first start plus ten restarts make 11 launches; the eleventh crash brings the message.
  EXPECT_EQ(launches().size(), 1u + kCrashRetries);
  for (const auto& launch : launches()) EXPECT_THAT(launch, ::testing::StartsWith("--reason=test --analytics-enabled=false --name=dashboard|"));
  // Polled because the last restarted window may crash and bring up the message on another thread
  // before the line about its restart is logged.
  EXPECT_TRUE(testmain::WaitUntil([] {
    return CapturedLog::Get().Matching("restarted after crash").size() == static_cast<size_t>(kCrashRetries);
  }));
}

TEST_F(LauncherTest, UIProcessesOfAnyoneAreFoundAndClosedOnlyOwnOnesWhenAsked) {
  // A UI program that a process of this test runs: not started by the launcher.
  const std::string exe = folders_.root() + "/ui/Norvak Desktop.exe";
  fs::create_directories(fs::path(exe).parent_path());
  // A real binary is needed here: for a script, /proc names the interpreter as the running
  // program, and the launcher would not find it by this path.
  fs::copy_file(*base::LookPath("sleep"), exe);
  Launcher l([exe] { return exe; });
  EXPECT_FALSE(*l.IsRunning());
  base::Command other(exe, {"600"});
  ASSERT_FALSE(other.Start());
  ASSERT_TRUE(testmain::WaitUntil([&] { return *l.IsRunning(); }));

  // In developer mode only what this launcher started goes.
  folders_.env().Set("DEVHOME", folders_.root() + "/dev");
  ASSERT_FALSE(l.CloseAll());
  // Signal 0 is not delivered; it only checks that the process still exists.
  EXPECT_EQ(::kill(other.Pid(), 0), 0);
  folders_.env().Unset("DEVHOME");
  ASSERT_FALSE(l.CloseAll());
  ASSERT_TRUE(testmain::WaitUntil([&] { return testmain::ChildExited(other.Pid()); }))
      << "the UI program was left running";
  // Being killed counts as a failed wait, so an error is expected. Wait also reaps the child.
  EXPECT_TRUE(other.Wait());
  EXPECT_EQ(other.TermSignal(), SIGKILL);
  EXPECT_FALSE(*l.IsRunning());
}

TEST_F(LauncherTest, SpawnedWindowsAreTerminatedByTheirLauncher) {
  // exec puts sleep in the shell's place under the same id, so the launcher's signal reaches the
  // sleeping process itself and leaves no child behind.
  const std::string exe = ui("exec sleep 600");
  Launcher l([exe] { return exe; });
  ASSERT_FALSE(l.OpenTray(false));
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches().size() == 1; }));
  // A running window is waited for by the event loop, not by a thread.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"electron"}).empty(); }));
  l.TerminateSpawnedProcesses();
  // 137 is 128 plus SIGKILL's 9.
  ASSERT_TRUE(testmain::WaitUntil([] { return !CapturedLog::Get().Matching("shutdown with exit code 137").empty(); }));
}

// The first window's head start holds the launcher's lock; a launcher going away (corehost's
// exit) ends it rather than waiting it out, and the window still goes with it.
TEST_F(LauncherTest, ALauncherClosedDuringTheFirstWindowsHeadStartEndsAtOnce) {
  const std::string exe = ui("exec sleep 600");
  auto l = std::make_unique<Launcher>([exe] { return exe; });
  ASSERT_FALSE(l->OpenTray(false));
  const auto start = std::chrono::steady_clock::now();
  l.reset();
  // The bound lies below the 500 ms head start, so a destructor that waited it out would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  ASSERT_TRUE(testmain::WaitUntil([] { return !CapturedLog::Get().Matching("shutdown with exit code 137").empty(); }));
}

}  // namespace
}  // namespace norvak::corehost::electron
