/*
 * Checks the forgewatch supervision against a test program linked in where the real binary is
 * looked up. The fixture gives each test folders and a data folder of its own, and steers the
 * child through environment variables. Each test starts a supervision with run(). What happened is
 * then read from the launch records, the captured log and the error that the finish callback
 * delivers. The variables have to be set before run(), since the child's environment is copied
 * from the process's as it is launched.
 */
#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::forgewatch {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;

// One entry per line of the record file. A file that does not exist yet gives an empty list, so
// tests can poll this before the first launch.
std::vector<std::string> launches(const std::string& records) {
  std::vector<std::string> out;
  std::ifstream in(records + "/forgewatch.jsonl");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ForgewatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before New(): the supervisor works out its data folder from the home folder
    // once, in its constructor.
    folders_.env().Set("HOME", folders_.root() + "/home");
    folders_.env().Set("NORVAK_STANDIN_RECORDS", records());
    // The child serves its pipe in the pipe folder: the test's own, not the machine's.
    folders_.env().Set("NORVAK_PIPE_DIR", folders_.root() + "/pipes");
    // Values inherited from the surrounding environment would otherwise reach the child and change
    // how it ends or what it prints.
    folders_.env().Unset("NORVAK_STANDIN_FORGEWATCH_EXIT");
    folders_.env().Unset("NORVAK_STANDIN_FORGEWATCH_OUTPUT");
    paths::testing::Reset();
    paths::testing::SetDevelopmentRoot(folders_.root() + "/dev");
    paths::Init(paths::ModeHost);
    const std::string program = folders_.root() + "/dev/win/build/win/resources/forgewatch.exe";
    fs::create_directories(fs::path(program).parent_path());
    fs::create_directories(records());
    fs::create_symlink(NORVAK_FORGEWATCH_STANDIN, program);
    fs::create_directories(dataRoot());
    // Gives a reset something to delete, so that finding the folder gone afterwards proves
    // something.
    std::ofstream(dataRoot() + "/history.db") << "x";
    (void)CapturedLog::Get().Take();
  }
  void TearDown() override {
    paths::testing::SetDevelopmentRoot("");
    paths::testing::Reset();
  }
  std::string records() { return folders_.root() + "/records"; }
  std::string dataRoot() { return folders_.root() + "/home/.norvak/kilnview"; }

  // The supervision until the returned record's cancel ends it.
  struct Running {
    base::Context ctx;
    base::CancelFunc cancel;
    // Room for one result lets the callback's TrySend succeed although no one is receiving yet.
    base::Channel<base::Error> finished{1};
    base::Error result;
    // Waits for the supervision's end; false when it has not ended within a while.
    bool ended() {
      // Takes the single result out of the channel, so a second call would run into the 30-second
      // limit and return false.
      auto [bounded, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      auto r = finished.Recv(bounded);
      stop();
      if (r) result = *r;
      return r.has_value();
    }
  };
  std::unique_ptr<Running> run(const std::shared_ptr<Forgewatch>& f) {
    auto r = std::make_unique<Running>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    r->ctx = ctx;
    r->cancel = cancel;
    // The callback holds a plain pointer: it stays valid as the unique_ptr is returned, but the
    // record must outlive the supervision.
    f->Start(r->ctx, [raw = r.get()](base::Error err) { (void)raw->finished.TrySend(std::move(err)); });
    return r;
  }

  platform::testing::ScopedFolders folders_;
};

TEST_F(ForgewatchTest, ResetKillsDeletesAndStartsAgainAndTheContextEndsItQuietly) {
  folders_.env().Set("NORVAK_STANDIN_FORGEWATCH_OUTPUT", "[2024][forgewatch][E] builder gone\n");
  auto f = New();
  ASSERT_FALSE(f->Initialize());
  auto r = run(f);
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches(records()).size() == 1; }));
  // Its output reaches corehost's log.
  ASSERT_TRUE(testmain::WaitUntil([] { return !CapturedLog::Get().Matching("[forgewatch][E] builder gone").empty(); }));

  (void)CapturedLog::Get().Take();
  ASSERT_FALSE(f->Reset(base::Context::Background()));
  EXPECT_FALSE(fs::exists(dataRoot()));
  // Reset returns once its wish to start has been taken, which can be before the child is
  // launched, so the second launch is waited for.
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches(records()).size() == 2; }));
  const auto lines = CapturedLog::Get().Take(logger::Level::Info);
  std::vector<std::string> mine;
  for (const auto& l : lines) {
    if (l == "reset" || l.starts_with("deleting ") || l == "starting") mine.push_back(l);
  }
  // The first launch's "starting" went with the earlier Take, so the one expected here belongs to
  // the relaunch and must follow the deletion.
  EXPECT_EQ(mine, (std::vector<std::string>{"reset", "deleting " + dataRoot(), "starting"}));

  r->cancel();
  ASSERT_TRUE(r->ended());
  EXPECT_FALSE(r->result) << r->result.Message();
}

TEST_F(ForgewatchTest, AChildThatEndsWellIsNotRestartedUntilAReset) {
  folders_.env().Set("NORVAK_STANDIN_FORGEWATCH_EXIT", "0");
  auto f = New();
  auto r = run(f);
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches(records()).size() == 1; }));
  // A clean exit leaves the supervision marked as running, so this reset still goes through stop
  // and start, and that launches the second child.
  ASSERT_FALSE(f->Reset(base::Context::Background()));
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches(records()).size() == 2; }));
  EXPECT_EQ(launches(records()).size(), 2u);
  r->cancel();
  ASSERT_TRUE(r->ended());
  EXPECT_FALSE(r->result);
}

// The child is ended with the thread that started it: the supervision's own workers come and
// go, and their end must not end the child.
TEST_F(ForgewatchTest, TheChildOutlivesTheWorkersThatGoIdle) {
  auto f = New();
  auto r = run(f);
  ASSERT_TRUE(testmain::WaitUntil([&] { return launches(records()).size() == 1; }));
  // Longer than an idle worker of the pool lives.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // A child killed along with its starting thread would be reaped with an error, and finish would
  // already have been called.
  EXPECT_FALSE(r->finished.TryRecv()) << "the child ended with an idle worker";
  EXPECT_EQ(launches(records()).size(), 1u);
  EXPECT_TRUE(testmain::ThreadsNamed({"forgewatch"}).empty()) << "a thread waits for the running child";
  r->cancel();
  ASSERT_TRUE(r->ended());
  EXPECT_FALSE(r->result) << r->result.Message();
}

TEST_F(ForgewatchTest, AChildThatFailsEndsTheRun) {
  folders_.env().Set("NORVAK_STANDIN_FORGEWATCH_EXIT", "3");
  auto f = New();
  auto r = run(f);
  // The running mark is cleared before finish is called. Once this returns, the reset below skips
  // its stop request, which no supervision is left to answer.
  ASSERT_TRUE(r->ended());
  // The log line carries the bare exit status; the prefix is added only to the error handed to
  // finish.
  EXPECT_EQ(r->result.Message(), "running forgewatch: exit status 3");
  EXPECT_EQ(CapturedLog::Get().Matching("tasks stopped: exit status 3").size(), 1u);
  // Not running: a reset only deletes the data.
  ASSERT_FALSE(f->Reset(base::Context::Background()));
  EXPECT_FALSE(fs::exists(dataRoot()));
  EXPECT_EQ(launches(records()).size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::forgewatch
