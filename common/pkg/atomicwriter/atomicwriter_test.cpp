/*
 * Exercises the file replacement in a real temporary folder: a successful overwrite, a relative
 * path and two failures, one before the temporary file exists and one at the rename. Slurp and
 * Names read back the content and the folder's entries, so a leftover temporary file shows up as
 * an extra name. An Error tests true when something failed, hence ASSERT_FALSE for success.
 */
#include "common/pkg/atomicwriter/atomicwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::atomicwriter {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileTest, ReplacesTargetWithPermissionAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string target = dir.Join("state.json");
  ASSERT_FALSE(WriteFile(target, "old", 0644));
  ASSERT_FALSE(WriteFile(target, std::string(1 << 20, 'x'), 0600));
  EXPECT_EQ(Slurp(target), std::string(1 << 20, 'x'));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 shows that the second call's permission replaced the
  // first call's 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileTest, RelativePathIsMadeAbsolute) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  base::Error err = WriteFile("rel.txt", "", 0640);
  // The working folder belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  fs::current_path(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Slurp(dir.Join("rel.txt")), "");
}

TEST(WriteFileTest, FailuresKeepTargetAndRemoveTemporaryFile) {
  TempDir dir;
  // A regular file where the folder should be: the temporary file cannot be created.
  std::ofstream(dir.Join("plain")) << "x";
  base::Error err = WriteFile(dir.Join("plain/target"), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR) << err.Message();

  // A non-empty folder as target: everything but the rename succeeds.
  fs::create_directory(dir.Join("target"));
  std::ofstream(dir.Join("target/keep")) << "kept";
  // rename cannot put a regular file over a folder, so the failure comes after the temporary file
  // was fully written.
  err = WriteFile(dir.Join("target"), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename "), std::string::npos) << err.Message();
  EXPECT_EQ(Slurp(dir.Join("target/keep")), "kept");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"plain", "target"}));
}

}  // namespace
}  // namespace norvak::atomicwriter
