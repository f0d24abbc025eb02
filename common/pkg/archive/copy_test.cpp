#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/pkg/archive/archive_testing.h"
#include "common/pkg/archive/extract.h"

namespace norvak::archive {
namespace {

using testing::Dir;
using testing::File;
using testing::MakeTar;
using testing::ScratchDir;
using testing::Tree;

// The archive the engine gives for a container folder "/templates" and for a file "/etc/motd".
std::string folderArchive() {
  return MakeTar({Dir("templates"), File("templates/a.yaml", "a"), Dir("templates/sub"), File("templates/sub/b", "b")});
}
std::string fileArchive() { return MakeTar({File("motd", "hello")}); }

TEST(CopyTo, FollowsTheCopyCommandsRules) {
  struct Case {
    const char* what;
    bool srcDir;
    std::string dst;  // relative to the scratch folder; "D" exists as a folder, "F" as a file
    base::Error wantErr;
    std::vector<std::string> wantTree;  // of the scratch folder, on success
  } cases[] = {
      {"folder into an existing folder", true, "D", {},
       {"D", "D/templates", "D/templates/a.yaml", "D/templates/sub", "D/templates/sub/b", "F"}},
      {"folder to a new name", true, "D/new", {}, {"D", "D/new", "D/new/a.yaml", "D/new/sub", "D/new/sub/b", "F"}},
      {"folder onto a file", true, "F", ErrCannotCopyDir, {}},
      {"file onto a file", false, "F", {}, {"D", "F"}},
      {"file into a folder", false, "D", {}, {"D", "D/motd", "F"}},
      {"file to a new name", false, "D/renamed", {}, {"D", "D/renamed", "F"}},
      {"file to a folder that is not there", false, "D/missing/", ErrDirNotExists, {}},
      {"parent is a file", false, "F/x", ErrNotDirectory, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    ASSERT_EQ(::mkdir((scratch / "D").c_str(), 0755), 0);
    testing::WriteFile(scratch / "F", "old");
    CopyInfo src{c.srcDir ? "/templates" : "/etc/motd", true, c.srcDir, ""};
    base::Error err = CopyTo(httpclient::StringBody(c.srcDir ? folderArchive() : fileArchive()), src, scratch / c.dst);
    if (c.wantErr) {
      EXPECT_TRUE(base::Is(err, c.wantErr)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Tree(scratch.path()), c.wantTree);
    if (!c.srcDir) EXPECT_EQ(testing::ReadFile(scratch / (c.dst == "D" ? "D/motd" : c.dst)), "hello");
  }
}

TEST(CopyInfoDestinationPath, FollowsElevenLinksAndNoMore) {
  ScratchDir scratch;
  ASSERT_EQ(::mkdir((scratch / "target").c_str(), 0755), 0);
  // l0 -> l1 -> ... -> l11 -> target: l1 is a chain of 11 links, l0 one of 12.
  for (int i = 0; i < 12; i++) {
    std::string to = i == 11 ? "target" : "l" + std::to_string(i + 1);
    ASSERT_EQ(::symlink(to.c_str(), (scratch / ("l" + std::to_string(i))).c_str()), 0);
  }
  auto eleven = CopyInfoDestinationPath(scratch / "l1");
  ASSERT_TRUE(eleven.ok()) << eleven.error().Message();
  EXPECT_EQ(eleven->Path, scratch / "target");
  EXPECT_TRUE(eleven->Exists);
  EXPECT_TRUE(eleven->IsDir);
  auto twelve = CopyInfoDestinationPath(scratch / "l0");
  ASSERT_FALSE(twelve.ok());
  EXPECT_EQ(twelve.error().Message(), "too many symlinks in " + (scratch / "l0"));

  auto missingParent = CopyInfoDestinationPath(scratch / "nope/x");
  ASSERT_FALSE(missingParent.ok());
  EXPECT_EQ(base::ErrnoOf(missingParent.error()), ENOENT);
}

TEST(SplitPathDirEntry, KeepsATrailingDot) {
  EXPECT_EQ(SplitPathDirEntry("a/b/"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(SplitPathDirEntry("a/b/."), (std::pair<std::string, std::string>{"a/b", "."}));
  EXPECT_EQ(SplitPathDirEntry("/x"), (std::pair<std::string, std::string>{"/", "x"}));
}

}  // namespace
}  // namespace norvak::archive
