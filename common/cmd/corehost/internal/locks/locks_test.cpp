/*
 * Exercises the folder locks from container counts down to the persisted file, against drives laid
 * out in a temporary directory. The fixture puts the process-wide state back to empty around each
 * test, since the set, the path and the container counts outlive a test. Most checks read the
 * file's exact text, probe a folder by trying to remove it, or look for log lines. Where a release
 * has to fail, the tests put in a Platform whose AllowDelete returns an error.
 */
#include "common/cmd/corehost/internal/locks/locks.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::locks {
namespace {

namespace fs = std::filesystem;
namespace winfs = ::norvak::platform::winfs;
using logger::testing::CapturedLog;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(drives() + "/c/Users/me/data");
    fs::create_directories(drives() + "/c/Users/me/proj");
    winfs::SetDrivesRoot(drives());
    // The reset may itself log releases, so the captured log is emptied after it and not before.
    detail::ResetForTesting();
    (void)CapturedLog::Get().Take();
  }
  void TearDown() override {
    detail::SetPlatformForTesting({});
    detail::ResetForTesting();
  }
  std::string drives() const { return dir_.path() + "/drives"; }
  std::string file() const { return dir_.path() + "/roaming/Norvak/locked-directories"; }
  // Whether deleting the folder is refused because a handle holds it.
  static bool held(const std::string& folder) {
    // The probe really attempts the removal, so a folder that is not held may be gone afterwards.
    // Another failure, such as a missing folder, counts as not held.
    return grpcfuse::platform::IsSharingViolation(winfs::RemoveDirectory(grpcfuse::platform::LongPath(folder)));
  }

  platform::testing::TempDir dir_;
};

constexpr const char* kData = R"(C:\Users\me\data)";
constexpr const char* kProj = R"(C:\Users\me\proj)";

// The count of data goes to 2 and that of proj also to 2, though one container holds proj alone.
// c1 takes data to 1, and c2 takes both folders to 0.
TEST_F(LocksTest, FoldersStayLockedUntilTheirLastContainerUnlocks) {
  ASSERT_FALSE(WriteTo(file()));
  EXPECT_EQ(readAll(file()), "{}\n");
  auto& l = ContainersLocks();
  ASSERT_FALSE(l.LockDirectory(kData, "c1"));
  ASSERT_FALSE(l.LockDirectory(kData, "c2"));
  ASSERT_FALSE(l.LockDirectory(kProj, "c2"));
  ASSERT_FALSE(l.LockDirectory(kProj, "c2"));  // twice by one container
  EXPECT_TRUE(held(kData));
  // JSON doubles each backslash and the C++ literal doubles it again. The folders come in the
  // map's order, data before proj, however they were locked.
  EXPECT_EQ(readAll(file()), "{\n  \"C:\\\\Users\\\\me\\\\data\": true,\n  \"C:\\\\Users\\\\me\\\\proj\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  (void)CapturedLog::Get().Take();
  ASSERT_FALSE(l.UnlockDirectories("c1"));
  // The count of data only fell from 2 to 1, so neither level logged a release.
  EXPECT_TRUE(CapturedLog::Get().Matching("unlock directory").empty());
  EXPECT_TRUE(held(kData));
  // A container that holds nothing is no error.
  ASSERT_FALSE(l.UnlockDirectories("nobody"));

  // One unlock of c2 takes its two locks of proj to none, and its data lock to none as well.
  ASSERT_FALSE(l.UnlockDirectories("c2"));
  EXPECT_FALSE(held(kData));
  EXPECT_FALSE(held(kProj));
  // One release logs twice, once in containersLocks and once in the function it calls. The step of
  // proj from 2 to 1 logs nothing, or there would be more.
  EXPECT_EQ(CapturedLog::Get().Matching(std::string("unlock directory ") + kProj).size(), 2u);
  EXPECT_EQ(readAll(file()), "{}\n");
}

TEST_F(LocksTest, LockingAMissingFolderCreatesItFirst) {
  ASSERT_FALSE(ContainersLocks().LockDirectory(R"(C:\Users\me\new\deep)", "c1"));
  EXPECT_TRUE(fs::is_directory(drives() + "/c/Users/me/new/deep"));
  EXPECT_TRUE(held(R"(C:\Users\me\new\deep)"));
  // Releases the handle without naming the container, after which the probe is no longer refused.
  ContainersLocks().UnlockAll();
  EXPECT_FALSE(held(R"(C:\Users\me\new\deep)"));
}

TEST_F(LocksTest, AFailedLockIsReportedAndNotCounted) {
  ASSERT_FALSE(WriteTo(file()));
  // A plain file stands where a parent folder is needed, so the check of afile passes and creating
  // sub below it fails.
  std::ofstream(drives() + "/c/Users/me/afile") << "x";
  base::Error err = ContainersLocks().LockDirectory(R"(C:\Users\me\afile\sub)", "c1");
  // Finding the text at position 0 makes this a test of the beginning; the platform's own wording
  // after it is left open.
  EXPECT_EQ(err.Message().rfind(R"(locking directory C:\Users\me\afile\sub for container c1: creating )", 0), 0u)
      << err.Message();
  // The set keeps it until the next start, which forgets it; the container holds nothing.
  EXPECT_THAT(readAll(file()), ::testing::HasSubstr("afile"));
  ASSERT_FALSE(ContainersLocks().UnlockDirectories("c1"));
  EXPECT_THAT(readAll(file()), ::testing::HasSubstr("afile"));
}

TEST_F(LocksTest, TheNextStartReleasesWhatTheFileHolds) {
  struct Case {
    std::string name;
    // Empty means that no file is written at all, not that an empty one is.
    std::string content;
    bool failAllow;
    std::string want;
    bool warned;
    bool fails;
  } cases[] = {
      {"leftover folders are forgotten", R"({"C:\\a": true, "C:\\b": true})", false, "{}\n", false, false},
      {"no file", "", false, "{}\n", false, false},
      {"invalid JSON is rewritten", "{not json", false, "{}\n", true, false},
      {"a folder that cannot be released stays", R"({"C:\\a": true})", true, "{\n  \"C:\\\\a\": true\n}\n", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetForTesting();
    (void)CapturedLog::Get().Take();
    // Takes the parent folder away as well, so WriteTo has to create it before it can write.
    fs::remove_all(fs::path(file()).parent_path());
    if (!c.content.empty()) {
      fs::create_directories(fs::path(file()).parent_path());
      std::ofstream(file()) << c.content;
    }
    // The folders named in the cases do not exist on the test's drives; these functions answer for
    // the guard without touching them.
    detail::SetPlatformForTesting(
        {[](std::string_view) { return base::Error(); },
         [fail = c.failAllow](std::string_view) { return fail ? base::Error::New("handle busy") : base::Error(); }});
    base::Error err = WriteTo(file());
    EXPECT_EQ(readAll(file()), c.want);
    EXPECT_EQ(!CapturedLog::Get().Matching("will recreate an empty file but some directories may still be locked").empty(),
              c.warned);
    // The invalid file gives a warning but no error, while a refused release gives an error but no
    // warning.
    EXPECT_EQ(err ? err.Message() : "", c.fails ? "unlocking leaked directory locks: handle busy" : "");
    detail::SetPlatformForTesting({});
  }
}

TEST_F(LocksTest, AFailedUnlockKeepsTheFolderForTheNextStart) {
  ASSERT_FALSE(WriteTo(file()));
  ASSERT_FALSE(ContainersLocks().LockDirectory(kData, "c1"));
  detail::SetPlatformForTesting({[](std::string_view) { return base::Error(); },
                                 [](std::string_view) { return base::Error::New("handle busy"); }});
  base::Error err = ContainersLocks().UnlockDirectories("c1");
  EXPECT_EQ(err.Message(), "failed to unlock directories for container c1: handle busy");
  EXPECT_THAT(readAll(file()), ::testing::HasSubstr("data"));
  ContainersLocks().UnlockAll();
  // The failed release left the folder in counts at zero, so UnlockAll tries it once more and logs
  // the refusal, having no error to return.
  EXPECT_EQ(CapturedLog::Get().Matching("UnlockAll: failed to unlock C:\\Users\\me\\data: handle busy").size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::locks
