/*
 * Runs WriteFile on real temporary folders and reads the results back from disk. One test follows
 * the chain of backups, the other tries paths that lead out of the project. An Error converts to
 * true when it holds a failure, so ASSERT_FALSE means the write succeeded.
 */
#include "askmate/writes/writes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env_testing.h"

namespace norvak::askmate::writes {
namespace {

// Gives an empty string for a file that cannot be opened, so a missing file fails a comparison
// with expected content.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteFile, KeepsEachEarlierContentUnderTheNextFreeBackupName) {
  platform::testing::TempDir dir;
  ASSERT_FALSE(WriteFile(dir.path(), "a.txt", "one"));
  ASSERT_FALSE(WriteFile(dir.path(), "a.txt", "two"));
  ASSERT_FALSE(WriteFile(dir.path(), "a.txt", "three"));
  EXPECT_EQ(read(dir.Join("a.txt")), "three");
  // The first write had nothing to save, the second saved "one" here, and the third found this
  // name taken and saved "two" under the next.
  EXPECT_EQ(read(dir.Join("a.txt.bak")), "one");
  EXPECT_EQ(read(dir.Join("a.txt.bak.bak")), "two");
  EXPECT_TRUE(WriteFile(dir.path(), "missing/b.txt", "x")) << "folders are not made";
}

// The assistant names the path: nothing it names may land outside the working directory, through
// ".." or through a link the project holds.
TEST(WriteFile, NothingLandsOutsideTheWorkingDirectory) {
  platform::testing::TempDir dir;
  const std::string project = dir.Join("project");
  std::filesystem::create_directories(project);
  std::ofstream(dir.Join("outside.txt")) << "mine";
  std::filesystem::create_symlink(dir.Join("outside.txt"), project + "/link.txt");
  std::filesystem::create_directory_symlink(dir.path(), project + "/up");
  // "a..b" climbs nowhere but is refused by the plain search for ".."; the last two have no dots
  // to find and must be stopped when the links are resolved.
  for (const std::string path : {"../outside.txt", "a..b", "link.txt", "up/outside.txt"}) {
    auto err = WriteFile(project, path, "theirs");
    EXPECT_TRUE(err) << path;
    if (path.find("..") != std::string::npos) EXPECT_EQ(err.Message(), "file must be in the current directory");
  }
  EXPECT_EQ(read(dir.Join("outside.txt")), "mine");
  // A backup made through the "up" link would have landed here.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("outside.txt.bak")));
  // An absolute path is taken as relative to the project, not refused.
  ASSERT_FALSE(WriteFile(project, "/abs.txt", "in"));
  EXPECT_EQ(read(project + "/abs.txt"), "in");
}

}  // namespace
}  // namespace norvak::askmate::writes
