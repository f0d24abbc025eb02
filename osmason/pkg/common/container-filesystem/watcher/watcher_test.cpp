#include "osmason/pkg/common/container-filesystem/watcher/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/testmain/wait.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::containerfs::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Key;

std::vector<std::string> keys(const Batch& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : b) out.push_back(k + (v ? "" : "=gone"));
  return out;
}

// A folder laid out as a container's root seen from the VM: <tmp>/42/root/etc.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/42/root";
    fs::create_directories(root_ + "/etc/sub");
    std::ofstream(root_ + "/etc/hosts") << "127.0.0.1 localhost\n";
    fs::create_symlink("/nowhere", root_ + "/etc/link");
  }
  std::unique_ptr<Watcher> watch(const std::string& path) {
    auto w = NewWatcher(path);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return w.ok() ? std::move(*w) : nullptr;
  }
  Batch next(Watcher& w, base::Duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    auto b = w.Events().Recv(ctx);
    cancel();
    EXPECT_TRUE(b.has_value()) << "no batch within the wait";
    return b.value_or(Batch{});
  }
  platform::testing::TempDir dir_;
  std::string root_;
};

TEST_F(WatcherTest, TheFirstBatchListsTheFolderKeyedFromTheContainersRoot) {
  auto w = watch(root_ + "/etc");
  ASSERT_TRUE(w);
  Batch first = next(*w);
  EXPECT_THAT(keys(first), ElementsAre("/etc/hosts", "/etc/link", "/etc/sub"));
  EXPECT_EQ(first["/etc/link"]->LinkTarget, "/nowhere");
  EXPECT_EQ(first["/etc/link"]->Mode, (1u << 27) | 0777);
  EXPECT_EQ(first["/etc/hosts"]->Size, 20);
  EXPECT_EQ(first["/etc/sub"]->Mode & (1u << 31), 1u << 31);
  EXPECT_FALSE(w->Stop());

  auto top = watch(root_);
  ASSERT_TRUE(top);
  EXPECT_THAT(keys(next(*top)), ElementsAre("/etc"));
  EXPECT_FALSE(top->Stop());
  EXPECT_EQ(NewWatcher(dir_.path() + "/42/etc").error().Message(), "failed to extract mask");
}

TEST_F(WatcherTest, ABurstBecomesOneBatchAndASlowConsumerGetsOneFoldedBatch) {
  auto w = watch(root_ + "/etc");
  ASSERT_TRUE(w);
  (void)next(*w);
  // Created and removed well within the quiet time: one entry, gone.
  std::ofstream(root_ + "/etc/brief") << "x";
  fs::remove(root_ + "/etc/brief");
  EXPECT_THAT(keys(next(*w)), ElementsAre("/etc/brief=gone"));

  // The consumer takes nothing while changes come a gathering window apart: the first batch
  // waits in the slot, and everything after it joins the one batch behind it.
  std::ofstream(root_ + "/etc/a") << "a";
  EXPECT_THAT(keys(next(*w)), ElementsAre("/etc/a"));
  std::ofstream(root_ + "/etc/b") << "b";
  // b's batch waits in the slot: what changes from now on cannot go out before it is taken.
  ASSERT_TRUE(testmain::WaitUntil([&] { return w->Events().Len() == 1; })) << "no batch of b";
  std::ofstream(root_ + "/etc/c") << "c";
  // Past c's gathering window, so that d joins c's batch by folding, not by gathering; if the
  // machine is slow enough for d to arrive within the window, the test still passes.
  std::this_thread::sleep_for(1s);
  std::ofstream(root_ + "/etc/d") << "d";
  // A margin for d's notification to arrive before the slot frees; without folding, b, c and d
  // would come as separate batches whatever the margin.
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(keys(next(*w)), ElementsAre("/etc/b"));
  EXPECT_THAT(keys(next(*w)), ElementsAre("/etc/c", "/etc/d"));
  EXPECT_FALSE(w->Stop());
}

TEST_F(WatcherTest, RemovingTheFolderEndsWithItsErrorAndStopEndsTasksWithNoReader) {
  auto w = watch(root_ + "/etc/sub");
  ASSERT_TRUE(w);
  (void)next(*w);
  fs::remove(root_ + "/etc/sub");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto err = w->Errors().Recv(ctx);
  cancel();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "root path deleted, nothing to watch anymore");
  EXPECT_FALSE(w->Stop());

  // An error that no one takes: Stop still ends both tasks.
  fs::create_directories(root_ + "/gone");
  auto unread = watch(root_ + "/gone");
  ASSERT_TRUE(unread);
  (void)next(*unread);
  fs::remove(root_ + "/gone");
  std::this_thread::sleep_for(300ms);  // lets the error reach its send; Stop must not wait on it
  EXPECT_FALSE(unread->Stop());
}

TEST_F(WatcherTest, BatchesAreWrittenWithSortedKeysAndNullForGone) {
  Batch b;
  b["/b"] = std::nullopt;
  b["/a"] = FileInfo{"a", 1, 420, "2024-01-01T00:00:00Z", ""};
  EXPECT_EQ(BatchJSON(b),
            R"({"/a":{"name":"a","size":1,"mode":420,"mtime":"2024-01-01T00:00:00Z","linkTarget":""},"/b":null})");
}

}  // namespace
}  // namespace norvak::osmason::common::containerfs::watcher
