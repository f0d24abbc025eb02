/*
 * Checks within a single process that the daemon lock excludes a second holder, using a data
 * directory named after the process id.
 */
#include "sync/pkg/daemon/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace norvak::sync::daemon {
namespace {

TEST(DaemonLock, ASecondHolderIsRefusedAtOnceUntilTheFirstReleases) {
  auto dir = std::filesystem::temp_directory_path() / ("daemonlock-" + std::to_string(getpid()));
  setenv("SYNCWRIGHT_DATA_DIRECTORY", dir.c_str(), 1);
  auto first = AcquireLock();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = AcquireLock();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "resource temporarily unavailable");
  EXPECT_EQ(std::filesystem::status(dir / "daemon").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE((*first)->Release());
  // The Lock in this temporary result is destroyed at the end of the statement, so the lock is
  // free again before the folder goes.
  EXPECT_TRUE(AcquireLock().ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::sync::daemon
