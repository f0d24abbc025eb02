#include "common/cmd/corehost/internal/worktable/worktable.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/channel.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::worktable {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;
using ::testing::HasSubstr;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorktableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.env().Set("HOME", folders_.root() + "/home");
    paths::testing::Reset();
    paths::testing::SetDevelopmentRoot(folders_.root() + "/dev");
    paths::Init(paths::ModeHost);
    fs::create_directories(program().parent_path());
    (void)CapturedLog::Get().Take();
  }
  void TearDown() override {
    paths::testing::SetDevelopmentRoot("");
    paths::testing::Reset();
  }
  fs::path program() { return folders_.root() + "/dev/win/build/win/resources/worktable.exe"; }
  void install(const std::string& target) { fs::create_symlink(target, program()); }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(paths::TasksDir(), ec)) out.push_back(e.path().filename());
    return out;
  }

  platform::testing::ScopedFolders folders_;
};

TEST_F(WorktableTest, RunsWithTheHandshakeIsRecordedAndKilledWithItsContext) {
  install(NORVAK_WORKTABLE_STANDIN);
  auto run = New()->StartDevEnvs(base::Context::Background());
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // Twice: a restarted task gets a handshake of its own.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Channel<base::Error> ended(1);
    (*run)(ctx, [&ended](base::Error err) { (void)ended.TrySend(std::move(err)); });
    // Recorded once started; it stays up because the handshake was good.
    std::vector<std::string> started;
    ASSERT_TRUE(testmain::WaitUntil([&] { return !(started = CapturedLog::Get().Matching("started ")).empty(); }));
    ASSERT_THAT(started[0], ::testing::MatchesRegex("started " + program().string() + " -watchdog with pid [0-9]+"));
    const std::string pid = started[0].substr(started[0].rfind(' ') + 1);
    EXPECT_EQ(records(), std::vector<std::string>{pid + ".json"});
    // Its output reaches its log file; the handshake was good, so it is still there.
    auto says = [&] {
      const std::string log = readAll(paths::HostLogDir() + "/worktable.log");
      size_t n = 0;
      for (size_t at = log.find("worktable stand-in started"); at != std::string::npos;
           at = log.find("worktable stand-in started", at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_TRUE(testmain::WaitUntil([&] { return says() >= static_cast<size_t>(round) + 1; }));
    EXPECT_EQ(says(), static_cast<size_t>(round) + 1);
    EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
    // It runs with no thread waiting for it. The worker that ran the last round's exit keeps
    // that callback's name for a moment, which a loaded machine may stretch: a thread that
    // waits stays, one that ran is soon a "loop worker" again.
    EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"worktable", "dev envs"}).empty(); }));
    cancel();
    auto result = ended.Recv();
    ASSERT_TRUE(result.has_value());
    // Asked to stop as a terminate signal does, so that a real worktable takes its pipe along.
    EXPECT_EQ(result->Message(), "waiting for dev envs: signal: terminated");
    EXPECT_TRUE(records().empty());
    (void)CapturedLog::Get().Take();
  }
  EXPECT_THAT(readAll(paths::HostLogDir() + "/worktable.log"), ::testing::Not(HasSubstr("Watchdog setup failed")));
}

TEST_F(WorktableTest, AMissingProgramFailsTheInitialiser) {
  auto run = New()->StartDevEnvs(base::Context::Background());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message().rfind("getting dev envs binary path: ", 0), 0u) << run.error().Message();
}

TEST_F(WorktableTest, FailuresOfTheChildAndOfItsRecord) {
  struct Case {
    std::string name;
    std::string program;
    bool recordsBroken;
    std::string want;
  } cases[] = {
      {"exits with an error", "/bin/false", false, "waiting for dev envs: exit status 1"},
      {"record cannot be written", NORVAK_WORKTABLE_STANDIN, true, "writing pid file: creating "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program());
    fs::remove_all(paths::TasksDir());
    install(c.program);
    if (c.recordsBroken) std::ofstream(paths::TasksDir()) << "in the way";
    auto run = New()->StartDevEnvs(base::Context::Background());
    ASSERT_TRUE(run.ok()) << run.error().Message();
    // A worktable that is not stopped would keep this call waiting: it returns at once.
    base::Channel<base::Error> ended(1);
    (*run)(base::Context::Background(), [&ended](base::Error err) { (void)ended.TrySend(std::move(err)); });
    base::Error err = ended.Recv().value_or(base::Error::New("never ended"));
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    fs::remove_all(paths::TasksDir());
  }
}

}  // namespace
}  // namespace norvak::corehost::worktable
