/*
 * Checks the replacement functions on real files in temporary folders: the content, the exact
 * mode, and what remains in the folder after success or failure. Slurp reads the content and Names
 * lists the folder, hidden files included, so a leftover temporary file makes a comparison fail.
 * Failures are provoked with missing folders, a folder as the target and a file-size limit.
 */
#include "platform/atomicwriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::platform::atomicwriter {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted to compare as whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The run-state writer skips only the flushes: what readers see is the same.
TEST(WriteFileTest, ReplacesTargetWithPermissionAndLeavesNoTemporaryFile) {
  for (auto write : {WriteFile, WriteRunFile}) {
    TempDir dir;
    std::string target = dir.Join("state.json");
    ASSERT_FALSE(write(target, "old", 0644));
    // The target must take 0600 from this call and not keep the 0644 of the file it replaces.
    ASSERT_FALSE(write(target, std::string(1 << 20, 'x'), 0600));
    EXPECT_EQ(Slurp(target), std::string(1 << 20, 'x'));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
    // The folder does not exist, so New fails before anything is written, and the file beside it
    // stays as it was.
    base::Error err = write(dir.Join("missing/target"), "x", 0644);
    EXPECT_TRUE(err);
    EXPECT_EQ(Slurp(target), std::string(1 << 20, 'x'));
  }
}

TEST(WriteFileTest, RelativePathIsMadeAbsolute) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  // The path is resolved inside this call, so the working folder can be put back before the
  // assertion. Empty data still creates the file.
  base::Error err = WriteFile("rel.txt", "", 0640);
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
  // A file cannot be renamed over a folder. By then the temporary file is written and closed, so
  // this exercises the removal in Close.
  err = WriteFile(dir.Join("target"), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename "), std::string::npos) << err.Message();
  EXPECT_EQ(Slurp(dir.Join("target/keep")), "kept");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"plain", "target"}));
}

TEST(WriterTest, StreamsWritesAndHonoursExactPermission) {
  TempDir dir;
  std::string target = dir.Join("settings.json");
  // This umask is in force only while New runs. The 0644 checked at the end comes from the chmod
  // in Close, which no umask masks.
  mode_t old_mask = ::umask(077);
  auto w = New(target, 0644);
  ::umask(old_mask);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // Until Close the target does not exist and the temporary file is private.
  std::vector<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".tmp-settings.json", 0), 0u) << names[0];
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join(names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(*w->Write("{\"a\":"), 5u);
  EXPECT_EQ(*w->Write("1}"), 2u);
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(Slurp(target), "{\"a\":1}");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.json"});
  // The first Close gave up the descriptor, so a second one reports EBADF and leaves the target
  // alone.
  EXPECT_TRUE(w->Close());
}

TEST(WriterTest, FailedWriteKeepsOldContentAndCloseReportsNothing) {
  TempDir dir;
  std::string target = dir.Join("state");
  ASSERT_FALSE(WriteFile(target, "old", 0644));

  // A file-size limit makes the write fail part way (EFBIG instead of a signal).
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = New(target, 0644);
  ASSERT_TRUE(w.ok());
  // Of the 100 bytes the first system call takes 16, up to the limit, and the next fails with
  // EFBIG, so the loop in Write meets a partial write as well as an error.
  auto n = w->Write(std::string(100, 'x'));
  base::Error close_err = w->Close();
  // The whole-file form must return the write's error, though Close by itself returns none.
  base::Error whole = WriteFile(target, std::string(100, 'y'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(n.ok());
  EXPECT_EQ(base::ErrnoOf(n.error()), EFBIG) << n.error().Message();
  EXPECT_FALSE(close_err) << close_err.Message();
  ASSERT_TRUE(whole);
  EXPECT_EQ(base::ErrnoOf(whole), EFBIG) << whole.Message();
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state"});
}

TEST(WriterTest, DroppedWriterRemovesItsTemporaryFile) {
  TempDir dir;
  {
    auto w = New(dir.Join("never"), 0644);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->Write("partial").ok());
  }
  // The writer went out of scope without Close, so its destructor has removed the temporary file,
  // and the target was never created.
  EXPECT_TRUE(Names(dir.path()).empty());

  base::Error err = WriteFile(dir.Join("missing/target"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace norvak::platform::atomicwriter
