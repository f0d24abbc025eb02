#include "platform/programpages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <string>

namespace norvak::platform {
namespace {

// KiB of the program's file resident in this process, by /proc/self/smaps.
long programResidentKiB() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      ours = line.size() >= exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0;
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

// The pages of the program's file go back; what runs next comes back on its own.
TEST(ProgramPages, TheProgramsFilePagesGoBackAndWhatRunsStillRuns) {
  const long before = programResidentKiB();
  ASSERT_GT(before, 0);
  auto released = ReleaseProgramPages();
  ASSERT_TRUE(released.ok()) << released.error().Message();
  EXPECT_GT(*released, 0u);
  const long after = programResidentKiB();
  EXPECT_LT(after, before) << "resident KiB of the program's file before " << before << ", after " << after;
  // The test's own code runs again from the page cache.
  EXPECT_GT(programResidentKiB(), 0);
}

}  // namespace
}  // namespace norvak::platform
