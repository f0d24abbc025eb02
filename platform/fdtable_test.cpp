#include "platform/fdtable.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace norvak::platform {
namespace {

// The table's size as the kernel reports it.
int tableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
  }
  return -1;
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(ReserveFileDescriptors, GrowsTheTableAndLeavesNoDescriptorOpen) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int want = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= 1024 ? 1024 : static_cast<int>(rl.rlim_cur);
  const int open = openDescriptors();
  ReserveFileDescriptors(1024);
  EXPECT_GE(tableSize(), want);
  EXPECT_EQ(openDescriptors(), open);
  // Beyond the soft limit it asks for no more than the limit allows, and fails nothing.
  ReserveFileDescriptors(1 << 30);
  EXPECT_EQ(openDescriptors(), open);
}

}  // namespace
}  // namespace norvak::platform
