#include "osmason/pkg/init/fs/task.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/init/fs/fs_testing.h"

namespace norvak::osmason::init {
namespace {

using TaskTest = fs::testing::TempDir;

// Served, the task holds no thread but its own.
TEST_F(TaskTest, TheModeDecidesHowTheTaskEnds) {
  struct Case {
    const char* mode;  // nullptr: no mode file
    std::string err;   // "": the task serves until its context ends
  } cases[] = {
      {"wsl2builtin", ""},
      {"virtiofs", "virtiofs mounts need the hypervisor's virtiofs devices"},
      {"hostfold", "hostfold mounts need the hypervisor's hostfold transport"},
      {"grpcfuse\n", "unknown mode value for grpcfuse\n"},
      {nullptr, "reading file "},
  };
  for (const auto& c : cases) {
    std::string modeFile = dir_ + "/mode";
    std::filesystem::remove(modeFile);
    if (c.mode) std::ofstream(modeFile) << c.mode;
    std::atomic<bool> ready = false;
    FileSharingTask t;
    t.metadataReady = [](const base::Context&) { return true; };
    t.fakeownerLoaded = [](const base::Context&) { return false; };
    t.fsReady = [&] { ready = true; };
    t.forwardDir = dir_;
    t.localVM = true;
    t.modeFile = modeFile;
    t.eventSocket = dir_ + "/event.sock";
    t.mountSocket = dir_ + "/mount.sock";
    t.injectDir = dir_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err;
    std::thread run([&, c = ctx] { err = RunFileSharing(c, t); });
    if (c.err.empty()) {
      EXPECT_TRUE(testmain::WaitUntil([&] { return ready.load(); }));
      // The services wait for the task's end on the event loop: the task's own thread is the
      // only one it holds.
      EXPECT_EQ(base::Join(testmain::ThreadsNamed({"errgroup"}), ", "), "");
      cancel();
    }
    run.join();
    cancel();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.mode;
    } else {
      EXPECT_EQ(err.Message().substr(0, c.err.size()), c.err) << (c.mode ? c.mode : "no mode file");
      EXPECT_FALSE(ready);
    }
  }
}

TEST(TaskWaitTest, EndsQuietlyWhenStoppedBeforeTheMetadata) {
  FileSharingTask t;
  t.metadataReady = [](const base::Context&) { return false; };
  EXPECT_FALSE(RunFileSharing(base::Context::Background(), t));
}

}  // namespace
}  // namespace norvak::osmason::init
