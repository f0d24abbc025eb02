/*
 * Runs a real watcher on a temporary folder and checks that a file's creation, rename and removal
 * reach the event callback, which fills a list under a mutex and wakes the waiting test body.
 */
#include "forgewatch/fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"

namespace norvak::forgewatch::fswatch {
namespace {

TEST(WatcherTest, ReportsEntriesOfWatchedFolders) {
  platform::testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Op>> seen;
  // Declared after the mutex, the condition variable and the list that its callback uses, so it is
  // destroyed before them.
  auto w = Watcher::New(
      [&](const Event& e) {
        std::lock_guard l(mu);
        seen.emplace_back(std::filesystem::path(e.Name).filename().string(), e.Op);
        cv.notify_all();
      },
      [](const base::Error&) {});
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Add(dir.path()));
  EXPECT_TRUE((*w)->Add(dir.Join("missing")));
  std::ofstream(dir.Join("tmp")) << "x";
  std::rename(dir.Join("tmp").c_str(), dir.Join("current").c_str());
  std::filesystem::remove(dir.Join("current"));
  std::unique_lock l(mu);
  // The predicate is checked before sleeping, so a removal reported before this line is not
  // missed.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] {
    for (const auto& [n, op] : seen) {
      if (n == "current" && op == Op::Remove) return true;
    }
    return false;
  }));
  // The rename into place reads as a creation of the new name.
  bool created = false;
  for (const auto& [n, op] : seen) created = created || (n == "current" && op == Op::Create);
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace norvak::forgewatch::fswatch
