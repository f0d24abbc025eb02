/*
 * Checks CanonicalizePath against a real temporary folder: different spellings of one file must
 * give one stored name, and paths that cannot be opened must give an error.
 */
#include "platform/canonical.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/error.h"
#include "platform/env_testing.h"

namespace norvak::platform {
namespace {

TEST(CanonicalizePathTest, AnswersTheStoredNameThroughLinksAndDots) {
  testing::TempDir dir;
  std::string real = dir.path() + "/Real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  std::ofstream(real + "/File.txt") << "x";
  ASSERT_EQ(::symlink(real.c_str(), (dir.path() + "/link").c_str()), 0);
  // The temporary folder may itself lie behind a link, so expected names are built on its
  // canonical form.
  auto canonical_dir = CanonicalizePath(dir.path());
  ASSERT_TRUE(canonical_dir.ok()) << canonical_dir.error().Message();

  // In "link/../Real/./File.txt" the link is followed first, so ".." is the parent of Real, which
  // is the temporary folder again.
  struct Case {
    std::string in, want;
  } cases[] = {
      {real + "/File.txt", *canonical_dir + "/Real/File.txt"},
      {dir.path() + "/link/File.txt", *canonical_dir + "/Real/File.txt"},
      {dir.path() + "/link/../Real/./File.txt", *canonical_dir + "/Real/File.txt"},
      {dir.path() + "/link", *canonical_dir + "/Real"},
      {std::string(kEmptyPathMarker), std::string(kEmptyPathMarker)},
  };
  for (const auto& c : cases) {
    auto got = CanonicalizePath(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalizePathTest, PathsThatCannotBeOpenedAnswerTheOpenError) {
  testing::TempDir dir;
  auto missing = CanonicalizePath(dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  // The explicit length 3 keeps the NUL byte; without it the string would end at "a".
  EXPECT_FALSE(CanonicalizePath(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(CanonicalizePath("C:\\Users\\nobody").ok());
}

}  // namespace
}  // namespace norvak::platform
