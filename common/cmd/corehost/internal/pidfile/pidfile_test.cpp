/*
 * Runs the record code against real `sleep` children and real files below a private HOME. Tests
 * put records in the tasks folders, through Write or as raw text, call ShutdownLeakedProcesses,
 * and then look at three results: the captured log, the files left, and whether the children still
 * run. The fixture redirects the paths before each test and afterwards kills and reaps children
 * that no test has waited for.
 */
#include "common/cmd/corehost/internal/pidfile/pidfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::pidfile {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;
using ::testing::HasSubstr;

// A file that can't be opened reads as an empty string, which alive() relies on when a /proc entry
// is gone.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is redirected before Init, so whatever Init reads from it already lies below the test's
    // own root.
    folders_.env().Set("HOME", folders_.root() + "/home");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    (void)CapturedLog::Get().Take();
  }
  void TearDown() override {
    for (auto& c : children_) {
      // A child already waited for has an exit code or a signal, and its pid may belong to another
      // process by now, so only the others are killed.
      if (c->ExitCode() < 0 && c->TermSignal() == 0) {
        ::kill(c->Pid(), SIGKILL);
        // Reaps the child so that no zombie outlives the test; the error only tells of the kill
        // just sent.
        c->Wait().IgnoreError();
      }
    }
    paths::testing::Reset();
  }

  // A running `sleep` of this test.
  base::Command& sleeper() {
    // Held by pointer, so the reference returned for one sleeper stays valid when a second one
    // makes the vector grow.
    children_.push_back(std::make_unique<base::Command>("sleep", std::vector<std::string>{"600"}));
    EXPECT_FALSE(children_.back()->Start());
    return *children_.back();
  }
  static std::string sleepPath() { return *base::LookPath("sleep"); }
  // A pid that no process has any more.
  static int endedPid() {
    // Run also waits for the child, so not even a zombie is left under its pid.
    base::Command done("true");
    EXPECT_FALSE(done.Run());
    return done.Pid();
  }
  // A killed child keeps its /proc entry until it is reaped, so the entry alone proves nothing. In
  // stat the state letter follows the name in parentheses: "(sleep) S" is alive, "(sleep) Z" is a
  // zombie.
  static bool alive(pid_t pid) {
    return readAll("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos &&
           fs::exists("/proc/" + std::to_string(pid));
  }
  // Takes raw text so that tests can also store records that Write would not produce. The
  // temporary stream closes at the end of its statement, so the content is in the file on return.
  void writeRecord(const std::string& name, const std::string& text) {
    fs::create_directories(paths::TasksDir());
    std::ofstream(paths::TasksDir() + "/" + name) << text;
  }

  platform::testing::ScopedFolders folders_;
  std::vector<std::unique_ptr<base::Command>> children_;
};

TEST_F(PidFileTest, WriteReplacesTheRecordAndDeleteToleratesAMissingFile) {
  PidFile p{4242, "/opt/app/resources/worktable.exe", ""};
  ASSERT_FALSE(p.Write());
  const std::string path = paths::TasksDir() + "/4242.json";
  // The empty Started is left out of the JSON altogether.
  EXPECT_EQ(readAll(path), R"({"Pid":4242,"Command":"/opt/app/resources/worktable.exe"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Everyone may read the records and list the folder, but only the owner may change them.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(paths::TasksDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The new content is shorter than the old, so a rewrite that did not truncate would leave a tail
  // behind and fail the comparison.
  p.Command = "/other";
  ASSERT_FALSE(p.Write());
  EXPECT_EQ(readAll(path), R"({"Pid":4242,"Command":"/other"})");

  EXPECT_FALSE(p.Delete());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(p.Delete());
}

TEST_F(PidFileTest, NewRecordsTheProcessIdentity) {
  base::Command& s = sleeper();
  PidFile p = New(s.Pid(), sleepPath());
  EXPECT_EQ(p.Pid, s.Pid());
  EXPECT_THAT(p.Started, ::testing::MatchesRegex("[-0-9a-f]+/[0-9]+"));
  // A second reading must give the same text, or a live child would look like a later process with
  // its pid.
  EXPECT_EQ(*detail::processIdentity(s.Pid()), p.Started);
  EXPECT_FALSE(detail::processIdentity(endedPid()).ok());
}

TEST_F(PidFileTest, AMissingTasksFolderHoldsNothing) {
  auto leaked = detail::getLeakedProcesses(paths::TasksDir());
  ASSERT_TRUE(leaked.ok()) << leaked.error().Message();
  EXPECT_TRUE(leaked->empty());
  EXPECT_FALSE(ShutdownLeakedProcesses());
}

// Each stale or broken record: what is logged, whether the file stays, and no process is hurt.
TEST_F(PidFileTest, StaleAndBrokenRecordsAreNeverKilled) {
  base::Command& other = sleeper();     // a pid now owned by another program
  base::Command& sameProgram = sleeper();  // the recorded program, but a later process of it
  const int gone = endedPid();
  // Text that does not decode stays on disk; a record that decodes but lacks its program, or no
  // longer fits its process, is removed. The last case names the right program, so its Started
  // value alone marks it stale.
  struct Case {
    std::string name;
    std::string text;
    std::string warning;
    bool stays;
  } cases[] = {
      {"1.json", "not json", "cannot unmarshal pidfile", true},
      {"2.json", R"({"Pid": 2})", "cannot unmarshal properly pidfile", false},
      {std::to_string(gone) + ".json", R"({"Pid":)" + std::to_string(gone) + R"(,"Command":"/usr/bin/x"})",
       "references Pid " + std::to_string(gone) + " but paths differ", false},
      {std::to_string(other.Pid()) + ".json",
       R"({"Pid":)" + std::to_string(other.Pid()) + R"(,"Command":"/bin/true"})", "effective: \"" + sleepPath(), false},
      {std::to_string(sameProgram.Pid()) + ".json",
       R"({"Pid":)" + std::to_string(sameProgram.Pid()) + R"(,"Command":")" + sleepPath() +
           R"(","Started":"an-earlier-boot/1"})",
       "references Pid " + std::to_string(sameProgram.Pid()), false},
  };
  for (const auto& c : cases) writeRecord(c.name, c.text);

  ASSERT_FALSE(ShutdownLeakedProcesses());

  const auto warnings = CapturedLog::Get().Take(logger::Level::Warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(paths::TasksDir() + "/" + c.name), c.stays);
    bool logged = false;
    for (const auto& w : warnings) logged = logged || w.find(c.warning) != std::string::npos;
    EXPECT_TRUE(logged) << ::testing::PrintToString(warnings);
  }
  // Looking up the program of an ended pid fails, yet that is no error of the clean-up: the
  // failure is logged in place of the effective path and the record is treated as stale.
  const std::string unknown = "references Pid " + std::to_string(gone) +
                              " but paths differ: assuming pid re-use, removing it\n   expected: \"/usr/bin/x\"\n"
                              "  effective: \"(unknown: getting executable path of pid: ";
  EXPECT_THAT(::testing::PrintToString(warnings), HasSubstr("cannot unmarshal properly pidfile"));
  bool shaped = false;
  for (const auto& w : warnings) shaped = shaped || w.find(unknown) != std::string::npos;
  EXPECT_TRUE(shaped) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(alive(other.Pid()));
  EXPECT_TRUE(alive(sameProgram.Pid()));

  // The file that stays is reported again at the next start.
  ASSERT_FALSE(ShutdownLeakedProcesses());
  // The earlier Take emptied the captured warnings, so the single match comes from the second run.
  EXPECT_EQ(CapturedLog::Get().Matching("cannot unmarshal pidfile").size(), 1u);
}

TEST_F(PidFileTest, LeakedProcessesOfBothFoldersAreKilledAndTheirRecordsGoNextTime) {
  base::Command& mine = sleeper();
  base::Command& engines = sleeper();
  ASSERT_FALSE(New(mine.Pid(), sleepPath()).Write());
  // The engine's records carry no start time; their program alone identifies them.
  fs::create_directories(paths::EngineTasksDir());
  // The path takes a detour, such as /usr/bin/../bin/sleep, so the process is only recognised if
  // the comparison resolves it.
  std::ofstream(paths::EngineTasksDir() + "/" + std::to_string(engines.Pid()) + ".json")
      << R"({"Pid":)" << engines.Pid() << R"(,"Command":")" << fs::path(sleepPath()).parent_path().string()
      << "/../bin/sleep\"}";

  ASSERT_FALSE(ShutdownLeakedProcesses());
  // A signal takes effect some time after kill returns, so the test polls for both ends.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    return testmain::ChildExited(mine.Pid()) && testmain::ChildExited(engines.Pid());
  })) << "a leaked process was left running";
  // Wait reports death by signal as an error, hence the expected true. It also reaps the child,
  // which frees the pid before the second clean-up.
  EXPECT_TRUE(mine.Wait());
  EXPECT_EQ(mine.TermSignal(), SIGKILL);
  EXPECT_TRUE(engines.Wait());
  EXPECT_EQ(engines.TermSignal(), SIGKILL);
  EXPECT_EQ(CapturedLog::Get().Matching("found leaked process").size(), 2u);

  // The killed processes' records are stale now and removed by the next start.
  const std::string record = paths::TasksDir() + "/" + std::to_string(mine.Pid()) + ".json";
  EXPECT_TRUE(fs::exists(record));
  ASSERT_FALSE(ShutdownLeakedProcesses());
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(PidFileTest, AnUnlistableTasksFolderFailsWithoutKilling) {
  // A file in the folder's place: the listing fails, even for root.
  fs::create_directories(fs::path(paths::TasksDir()).parent_path());
  std::ofstream(paths::TasksDir()) << "x";
  // This process has a valid record in the engine's folder and would be killed if the clean-up
  // went on after the failed listing.
  base::Command& s = sleeper();
  fs::create_directories(paths::EngineTasksDir());
  std::ofstream(paths::EngineTasksDir() + "/" + std::to_string(s.Pid()) + ".json")
      << R"({"Pid":)" << s.Pid() << R"(,"Command":")" << sleepPath() << "\"}";
  base::Error err = ShutdownLeakedProcesses();
  EXPECT_THAT(err.Message(), HasSubstr("reading directory \"" + paths::TasksDir() + "\""));
  EXPECT_TRUE(alive(s.Pid()));
}

}  // namespace
}  // namespace norvak::corehost::pidfile
