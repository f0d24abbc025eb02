#include "platform/programpages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <climits>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/process.h"

namespace norvak::platform {
namespace {

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// KiB of the program's file resident in this process, by /proc/self/smaps.
long programResidentKiB() {
  const std::string exe = exePath();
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

// Reads a byte of each page of the program's file that the process maps read-only, which brings
// them back from the page cache: as the code that runs after a first release does. The reads
// cross the sanitizer's red zones around globals, which are the file's bytes as much as the rest.
[[gnu::no_sanitize_address]] void touchProgramPages() {
  const std::string exe = exePath();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] == 'w' || !line.ends_with(exe)) continue;
    for (unsigned long at = start; at < end; at += 4096) (void)*reinterpret_cast<volatile const char*>(at);
  }
}

constexpr const char* kCopyVar = "NORVAK_PROGRAMPAGES_PRIVATE_COPY";

// The kernel gives back only pages that no other process maps, and the same test program runs
// in other processes beside this one: the check runs in a copy of the program of its own.
bool runInPrivateCopy() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  const std::string exe(buf, static_cast<size_t>(n));
  const std::string copy = exe + ".pages-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (ec) return false;
  // Written pages still waiting for the disk cannot be given back; the copy's are written first.
  if (int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  ::chmod(copy.c_str(), 0700);
  base::Command child(copy, {"--gtest_filter=ProgramPages.TheProgramsFilePagesGoBackAndWhatRunsStillRuns"});
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kCopyVar) + "=1");
  child.Env = env;
  auto [out, err] = child.CombinedOutput();
  std::filesystem::remove(copy, ec);
  EXPECT_FALSE(err) << err.Message() << "\n" << out;
  return true;
}

// The pages of the program's file go back; what runs next comes back on its own.
TEST(ProgramPages, TheProgramsFilePagesGoBackAndWhatRunsStillRuns) {
  if (!::getenv(kCopyVar)) {
    ASSERT_TRUE(runInPrivateCopy());
    return;
  }
  const long before = programResidentKiB();
  ASSERT_GT(before, 0);
  auto released = ReleaseProgramPages();
  ASSERT_TRUE(released.ok()) << released.error().Message();
  EXPECT_GT(*released, 0u);
  const long after = programResidentKiB();
  EXPECT_LT(after, before) << "resident KiB of the program's file before " << before << ", after " << after;
  // The test's own code runs again from the page cache.
  EXPECT_GT(programResidentKiB(), 0);

  // What ran since comes back, and a later release gives it back again.
  touchProgramPages();
  const long touched = programResidentKiB();
  ASSERT_GT(touched, after);
  std::promise<base::Result<size_t>> later;
  auto registration = ReleaseProgramPagesAfter(std::chrono::milliseconds(20),
                                               [&later](base::Result<size_t> r) { later.set_value(std::move(r)); });
  auto result = later.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto releasedLater = result.get();
  ASSERT_TRUE(releasedLater.ok()) << releasedLater.error().Message();
  EXPECT_LT(programResidentKiB(), touched / 2) << "resident KiB of the program's file once touched " << touched;
}

}  // namespace
}  // namespace norvak::platform
