#include "sync/pkg/housekeeping/housekeeping.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::sync::housekeeping {
namespace {

namespace fs = std::filesystem;

TEST(Housekeeping, AgentsIdleForMoreThanThirtyDaysGo) {
  auto top = fs::temp_directory_path() / ("housekeep-" + std::to_string(getpid()));
  fs::create_directories(top / "agents");
  setenv("SYNCWRIGHT_DATA_DIRECTORY", top.c_str(), 1);
  const int64_t now = 2000000000;
  struct Case {
    const char* name;
    int64_t idle;  // seconds since the executable's last access; < 0: no executable
    bool kept;
  } cases[] = {{"exactly30", 30 * 86400, true}, {"over30", 30 * 86400 + 1, false}, {"fresh", 10, true}, {"noexe", -1, true}};
  for (auto& c : cases) {
    fs::create_directories(top / "agents" / c.name);
    if (c.idle < 0) continue;
    auto exe = top / "agents" / c.name / "syncwright-agent";
    std::ofstream(exe) << "x";
    struct timespec times[2] = {{now - c.idle, 0}, {now - c.idle, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  }
  std::ofstream(top / "agents" / "plainfile") << "x";
  HousekeepAgents(base::Time(std::chrono::seconds(now)));
  for (auto& c : cases) EXPECT_EQ(fs::exists(top / "agents" / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(top / "agents" / "plainfile"));
  fs::remove_all(top / "agents");
  HousekeepAgents(base::Time(std::chrono::seconds(now)));  // a missing folder does nothing
  fs::remove_all(top);
}

}  // namespace
}  // namespace norvak::sync::housekeeping
